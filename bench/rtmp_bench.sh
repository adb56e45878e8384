#!/bin/bash
# CPU seconds and peak memory of castkeep recording a 1080p25 ~6 Mbit/s
# H.264 + AAC RTMP stream (nginx-rtmp on 127.0.0.1, a looped clip) against
# `ffmpeg -i rtmp://... -c copy` recording the same stream at the same
# time, both into the container FORMAT (ts, avi or mp4; ffmpeg writes
# MPEG-TS for avi). Each round records SECONDS, the two started in turn
# first; the figures are medians over ROUNDS, each recorder's stop and
# close included, with the video frames each wrote (read back by ffprobe)
# and the load average before the first round.
# Goals: castkeep at most half of ffmpeg's CPU time and a quarter of its
# peak RSS.
# Usage: bench/rtmp_bench.sh [SECONDS] [FORMAT] [ROUNDS] (default 60 ts 3)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/benchlib.sh
bench_args "${1:-60}" "${2:-ts}"
ROUNDS=${3:-3}
WORK=$(mktemp -d /tmp/ckrtmpbenchXXXXXX)
PEER=
cleanup() {
    for p in $(jobs -p); do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

make_clip "$WORK/clip.flv" flv 44100

(cd "$WORK" && exec /usr/bin/python3 "$OLDPWD/tests/peers/rtmp_server.py" \
    --publish "b:file:$WORK/clip.flv") >"$WORK/peer.out" 2>&1 &
PEER=$!
for _ in $(seq 100); do grep -q READY "$WORK/peer.out" && break; sleep 0.2; done
PORT=$(sed -n 's/^READY //p' "$WORK/peer.out")
[ -n "$PORT" ] || { cat "$WORK/peer.out"; exit 1; }
URL="rtmp://127.0.0.1:$PORT/live/b"
load_line
for r in $(seq "$ROUNDS"); do
    pair_round "$WORK/r$r" "$r" "$URL" "$URL"
    rm -rf "$WORK/r$r"
done
pair_report 0.50 0.25

#!/bin/bash
# CPU seconds and peak memory of castkeep recording a 1080p25 ~6 Mbit/s
# H.264 + AAC RTMP stream (nginx-rtmp on 127.0.0.1, a looped clip) for
# SECONDS, against `ffmpeg -i rtmp://... -c copy` recording the same stream
# at the same time, both into the container FORMAT (ts, avi or mp4; ffmpeg
# writes MPEG-TS for avi). Goals: castkeep at most half of ffmpeg's CPU
# time and a quarter of its peak RSS.
# Usage: bench/rtmp_bench.sh [SECONDS] [FORMAT] (default 60 ts)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/benchlib.sh
bench_args "$@"
WORK=$(mktemp -d /tmp/ckrtmpbenchXXXXXX)
PEER=
cleanup() {
    [ -n "$PEER" ] && kill "$PEER" 2>/dev/null && wait "$PEER" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

make_clip "$WORK/clip.flv" flv 44100


(cd "$WORK" && exec /usr/bin/python3 "$OLDPWD/tests/peers/rtmp_server.py" \
    --publish "b:file:$WORK/clip.flv") >"$WORK/peer.out" 2>&1 &
PEER=$!
for _ in $(seq 100); do grep -q READY "$WORK/peer.out" && break; sleep 0.2; done
PORT=$(sed -n 's/^READY //p' "$WORK/peer.out")
URL="rtmp://127.0.0.1:$PORT/live/b"
mkdir "$WORK/ck"
cat >"$WORK/ck/castkeep.cfg" <<CFG
<?xml version="1.0"?>
<config><log_enable>1</log_enable><log_level>2</log_level>
<castkeep><url>$URL</url><savepath>$WORK/ck</savepath><filefmt>$FMT</filefmt></castkeep>
</config>
CFG

# Both run under GNU-time-like accounting from /proc: user+system CPU
# seconds and the peak RSS (VmHWM) just before each is stopped.
(cd "$WORK/ck" && exec "$OLDPWD/$BUILD/core/castkeep" -f) >/dev/null 2>&1 &
CK=$!
ffmpeg -nostdin -hide_banner -loglevel error -i "$URL" -c copy -f "$FF_FMT" "$WORK/ffmpeg.out" &
FF=$!
sleep "$SECS"
read -r CK_CPU CK_RSS < <(usage $CK)
read -r FF_CPU FF_RSS < <(usage $FF)
kill $CK $FF
wait $CK $FF 2>/dev/null || true

report "castkeep ($FMT)" "$CK_CPU" "$CK_RSS" "$FF_CPU" "$FF_RSS" 0.50 0.25
printf 'ffmpeg:          %6.2f s CPU, %7d KiB peak RSS\n' "$FF_CPU" "$FF_RSS"

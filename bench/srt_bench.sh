#!/bin/bash
# CPU seconds and peak memory of castkeep recording a 1080p25 ~6 Mbit/s
# H.264 + AAC MPEG-TS stream over SRT (an ffmpeg listener on 127.0.0.1
# looping a clip) for SECONDS, against `ffmpeg -i srt://... -c copy`
# recording the same clip from a twin listener at the same time, both into
# the container FORMAT (ts, avi or mp4; ffmpeg writes MPEG-TS for avi).
# Each round records SECONDS, the two started in turn first; the figures
# are medians over ROUNDS, each recorder's stop and close included, with
# the video frames each wrote (read back by ffprobe) and the load average
# before the first round.
# Goals: castkeep at most half of ffmpeg's CPU time and a quarter of its
# peak RSS.
# Usage: bench/srt_bench.sh [SECONDS] [FORMAT] [ROUNDS] (default 60 ts 3)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/benchlib.sh
bench_args "${1:-60}" "${2:-ts}"
ROUNDS=${3:-3}
WORK=$(mktemp -d /tmp/cksrtbenchXXXXXX)
PEERS=()
cleanup() {
    for p in "${PEERS[@]}" $(jobs -p); do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT

make_clip "$WORK/clip.ts" mpegts 48000


# CPU seconds of a process's libsrt threads (named "SRT:..."), which both
# recorders run alike.
srt_threads() {
    local t sum=0
    for t in /proc/$1/task/*; do
        case "$(cat "$t/comm")" in SRT:*) sum=$((sum + $(awk '{print $14 + $15}' "$t/stat"))) ;; esac
    done
    echo "$sum / $(getconf CLK_TCK)" | bc -l
}

free_port() { python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# One listener per recorder: ffmpeg's SRT listener serves a single caller.
listen() {
    ffmpeg -nostdin -hide_banner -loglevel error -re -stream_loop -1 -i "$WORK/clip.ts" -c copy \
        -f mpegts "srt://127.0.0.1:$1?mode=listener&pkt_size=1316&latency=120000" 2>>"$WORK/listeners.log" &
    PEERS+=($!)
}
# Waits until a listener's port is bound (at most 10 s).
bound() { for _ in $(seq 100); do ss -Hlun "sport = :$1" | grep -q . && return 0; sleep 0.1; done; return 1; }
# libsrt's threads, read while the recorders run (each measured process's
# child is the recorder).
CK_SRT=() FF_SRT=()
pair_during() {
    CK_SRT+=("$(srt_threads "$(pgrep -P "$1" | head -1)")")
    FF_SRT+=("$(srt_threads "$(pgrep -P "$2" | head -1)")")
}
load_line
for r in $(seq "$ROUNDS"); do
    # A listener ends with its caller: two new ones every round.
    P1=$(free_port)
    P2=$(free_port)
    listen "$P1"
    listen "$P2"
    bound "$P1" && bound "$P2" || { echo "SRT listeners did not start"; exit 1; }
    pair_round "$WORK/r$r" "$r" "srt://127.0.0.1:$P1" "srt://127.0.0.1:$P2?latency=120000"
    kill "${PEERS[@]}" 2>/dev/null || true
    wait "${PEERS[@]}" 2>/dev/null || true
    PEERS=()
    rm -rf "$WORK/r$r"
done
pair_report 0.50 0.25
MCK=$(median "${CK_CPU[@]}") MFF=$(median "${FF_CPU[@]}")
MCKS=$(median "${CK_SRT[@]}") MFFS=$(median "${FF_SRT[@]}")
printf 'libsrt threads:  castkeep %.2f s, ffmpeg %.2f s (up to the stop); the rest: castkeep %.2f s, ffmpeg %.2f s (%.2f)\n' \
    "$MCKS" "$MFFS" "$(echo "$MCK - $MCKS" | bc -l)" "$(echo "$MFF - $MFFS" | bc -l)" \
    "$(echo "($MCK - $MCKS) / ($MFF - $MFFS)" | bc -l)"

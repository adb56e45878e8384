#!/bin/bash
# What recording one RTSP camera costs: castkeep into AVI, MPEG-TS and MP4
# beside `ffmpeg -rtsp_transport tcp -i URL -c copy` (segmented MP4 and
# MPEG-TS) and a raw dump (plain reads, one write each: the floor), all on
# the same stream at the same time. The camera is GStreamer's RTSP server
# playing a 1080p25 ~6 Mbit/s H.264 + 128 kbit/s AAC recording (2 s GOP)
# over TCP, shared by every client; files are split every 10 s.
# Each round records SECONDS; the figures are the medians over ROUNDS:
# CPU seconds (user+system) per minute of stream, and peak RSS.
# Goals: castkeep AVI and TS at most 0.4x ffmpeg's CPU and 2x the floor's,
# MP4 at most 0.5x ffmpeg's CPU; peak RSS at most 0.5x ffmpeg's.
# Usage: bench/rtsp_bench.sh [SECONDS] [ROUNDS] (default 40 3)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/benchlib.sh
bench_args "${1:-40}"
ROUNDS=${2:-3}
ROOT_BUILD="$(pwd)/$BUILD"
WORK=$(mktemp -d /tmp/ckrtspbenchXXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
    [ -n "${KEEP:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT

make_clip "$WORK/clip10.mp4" mp4 48000
# Long enough for a round: every round plays the recording from its start.
ffmpeg -hide_banner -loglevel error -stream_loop $(((SECS + 20) / 10)) -i "$WORK/clip10.mp4" \
    -c copy "$WORK/clip.mp4"

/usr/bin/python3 tests/peers/rtsp_server.py --file "$WORK/clip.mp4" >"$WORK/peer.out" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do grep -q READY "$WORK/peer.out" && break; sleep 0.2; done
PORT=$(sed -n 's/^READY //p' "$WORK/peer.out")
[ -n "$PORT" ] || { cat "$WORK/peer.out"; exit 1; }
URL="rtsp://127.0.0.1:$PORT/cam"

NAMES=(castkeep-avi castkeep-ts castkeep-mp4 ffmpeg-mp4 ffmpeg-ts rawdump)
declare -A CPU RSS
for n in "${NAMES[@]}"; do CPU[$n]=""; RSS[$n]=""; done

start() { # name dir command...
    local name=$1 dir=$2
    shift 2
    mkdir -p "$dir"
    (cd "$dir" && exec "$@") >"$dir.log" 2>&1 &
    eval "PID_${name//-/_}=$!"
    PIDS+=($!)
}

for r in $(seq "$ROUNDS"); do
    R="$WORK/r$r"
    for f in avi ts mp4; do
        mkdir -p "$R/castkeep-$f"
        cat >"$R/castkeep-$f/castkeep.cfg" <<CFG
<?xml version="1.0"?>
<config><log_enable>1</log_enable><log_level>2</log_level>
<castkeep><url>$URL</url><savepath>$R/castkeep-$f</savepath><filefmt>$f</filefmt>
<recordtime>10</recordtime></castkeep>
</config>
CFG
        start "castkeep-$f" "$R/castkeep-$f" "$ROOT_BUILD/core/castkeep" -f
    done
    start ffmpeg-mp4 "$R/ffmpeg-mp4" ffmpeg -nostdin -hide_banner -loglevel error \
        -rtsp_transport tcp -i "$URL" -c copy -f segment -segment_time 10 \
        -segment_format mp4 -reset_timestamps 1 out%03d.mp4
    start ffmpeg-ts "$R/ffmpeg-ts" ffmpeg -nostdin -hide_banner -loglevel error \
        -rtsp_transport tcp -i "$URL" -c copy -f segment -segment_time 10 \
        -segment_format mpegts out%03d.ts
    start rawdump "$R/rawdump" "$ROOT_BUILD/bench/rtsp_rawdump" "$URL" dump.bin
    sleep "$SECS"
    for n in "${NAMES[@]}"; do
        pid_var="PID_${n//-/_}"
        read -r c m < <(usage "${!pid_var}")
        CPU[$n]+="$(echo "$c * 60 / $SECS" | bc -l) "
        RSS[$n]+="$m "
    done
    for n in "${NAMES[@]}"; do
        pid_var="PID_${n//-/_}"
        kill "${!pid_var}" 2>/dev/null || true
        wait "${!pid_var}" 2>/dev/null || true
    done
    printf 'round %d: recorded bytes:' "$r"
    for n in "${NAMES[@]}"; do printf ' %s %s' "$n" "$(du -sb "$R/$n" | cut -f1)"; done
    echo
    [ -n "${KEEP:-}" ] || rm -rf "$R"
    sleep 2 # the shared stream stops with its last client and starts again
done

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }
declare -A MC MR
for n in "${NAMES[@]}"; do
    MC[$n]=$(echo "${CPU[$n]}" | median)
    MR[$n]=$(echo "${RSS[$n]}" | median)
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores, $ROUNDS rounds of $SECS s"
printf '%-14s %10s %12s %12s %10s %10s\n' recorder "CPU s/min" "peak RSS KiB" "CPU/ffmpeg" "CPU/floor" "RSS/ffmpeg"
for n in "${NAMES[@]}"; do
    ref=ffmpeg-ts
    [ "$n" = castkeep-mp4 ] || [ "$n" = ffmpeg-mp4 ] && ref=ffmpeg-mp4
    printf '%-14s %10.2f %12d %12.2f %10.2f %10.2f\n' "$n" "${MC[$n]}" "${MR[$n]}" \
        "$(echo "${MC[$n]} / ${MC[$ref]}" | bc -l)" "$(echo "${MC[$n]} / ${MC[rawdump]}" | bc -l)" \
        "$(echo "${MR[$n]} / ${MR[$ref]}" | bc -l)"
done
echo "goals: castkeep-avi and -ts CPU/ffmpeg <= 0.40 and CPU/floor <= 2; castkeep-mp4 CPU/ffmpeg <= 0.50; RSS/ffmpeg <= 0.50"

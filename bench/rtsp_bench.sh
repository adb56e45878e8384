#!/bin/bash
# What recording one RTSP camera costs: castkeep into AVI, MPEG-TS and MP4
# beside `ffmpeg -rtsp_transport tcp -i URL -c copy` (segmented MP4 and
# MPEG-TS) and a raw dump (plain reads, one write each: the floor), all on
# the same stream at the same time. The camera is GStreamer's RTSP server
# playing a 1080p25 ~6 Mbit/s H.264 + 128 kbit/s AAC recording (2 s GOP)
# over TCP, shared by every client; files are split every 10 s.
# Each round records SECONDS, with the recorders started in another order
# every round; the figures are the medians over ROUNDS: CPU seconds
# (user+system, up to the end of each recorder's stop) per minute of
# stream, peak RSS, and the video frames each wrote (read back by ffprobe).
# The load average is printed before the first round.
# Goals: castkeep AVI and TS at most 0.4x ffmpeg's CPU and 2x the floor's,
# MP4 at most 0.5x ffmpeg's CPU; peak RSS at most 0.5x ffmpeg's.
# With BASE_BUILD set to another build folder (an older commit's), its
# castkeep records beside this one in the same rounds (base-avi, base-ts,
# base-mp4), and CPU/base and RSS/base compare the two: a change that
# should cost nothing is measured against the code before it.
# Usage: [BASE_BUILD=dir] bench/rtsp_bench.sh [SECONDS] [ROUNDS] (default 40 3)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/benchlib.sh
bench_args "${1:-40}"
ROUNDS=${2:-3}
ROOT_BUILD="$(pwd)/$BUILD"
WORK=$(mktemp -d /tmp/ckrtspbenchXXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}" $(jobs -p); do kill "$p" 2>/dev/null || true; done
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
if [ -n "${BASE_BUILD:-}" ]; then
    BASE_BUILD=$(cd "$BASE_BUILD" && pwd)
    [ -x "$BASE_BUILD/core/castkeep" ] || { echo "no castkeep in $BASE_BUILD/core"; exit 1; }
    NAMES+=(base-avi base-ts base-mp4)
fi
declare -A CPU RSS FRAMES
for n in "${NAMES[@]}"; do CPU[$n]=""; RSS[$n]=""; FRAMES[$n]=""; done
load_line

for r in $(seq "$ROUNDS"); do
    R="$WORK/r$r"
    # Every round starts the recorders in another order, so that none is
    # always the first to join the stream or the last to be stopped.
    ORDER=("${NAMES[@]:$(( (r - 1) % ${#NAMES[@]} ))}" "${NAMES[@]:0:$(( (r - 1) % ${#NAMES[@]} ))}")
    declare -A PID=()
    for n in "${ORDER[@]}"; do
        case $n in
        castkeep-* | base-*)
            f=${n#*-}
            bin="$ROOT_BUILD/core/castkeep"
            [ "${n%%-*}" = base ] && bin="$BASE_BUILD/core/castkeep"
            mkdir -p "$R/$n"
            cat >"$R/$n/castkeep.cfg" <<CFG
<?xml version="1.0"?>
<config><log_enable>1</log_enable><log_level>2</log_level>
<castkeep><url>$URL</url><savepath>$R/$n</savepath><filefmt>$f</filefmt>
<recordtime>10</recordtime></castkeep>
</config>
CFG
            measured "$R/$n.cost" "$R/$n" "$bin" -f ;;
        ffmpeg-*)
            f=${n#ffmpeg-}
            measured "$R/$n.cost" "$R/$n" ffmpeg -nostdin -hide_banner -loglevel error \
                -rtsp_transport tcp -i "$URL" -c copy -f segment -segment_time 10 \
                -segment_format "$([ "$f" = mp4 ] && echo mp4 || echo mpegts)" -reset_timestamps 1 "out%03d.$f" ;;
        rawdump)
            measured "$R/$n.cost" "$R/$n" "$ROOT_BUILD/bench/rtsp_rawdump" "$URL" dump.bin ;;
        esac
        PID[$n]=$MEASURED_PID
    done
    sleep "$SECS"
    # The stop counts: each recorder's CPU is read once it has finished its
    # files (MP4's close included).
    stop_measured "${PID[@]}"
    printf 'round %d:' "$r"
    for n in "${NAMES[@]}"; do
        read -r c m _ <"$R/$n.cost"
        CPU[$n]+="$(echo "$c * 60 / $SECS" | bc -l) "
        RSS[$n]+="$m "
        if [ "$n" = rawdump ]; then
            printf ' %s %s bytes' "$n" "$(du -sb "$R/$n" | cut -f1)"
        else
            fr=$(video_frames "$R/$n")
            FRAMES[$n]+="$fr "
            printf ' %s %s frames' "$n" "$fr"
        fi
    done
    echo
    [ -n "${KEEP:-}" ] || rm -rf "$R"
    # The shared stream stops with its last client (the server says IDLE),
    # and the next round starts it again from the recording's start.
    for _ in $(seq 100); do
        [ "$(grep -c '^IDLE' "$WORK/peer.out")" -ge "$r" ] && break
        sleep 0.1
    done
done

declare -A MC MR MF
for n in "${NAMES[@]}"; do
    MC[$n]=$(median ${CPU[$n]})
    MR[$n]=$(median ${RSS[$n]})
    MF[$n]=$(median ${FRAMES[$n]:-0})
done
echo "medians of $ROUNDS rounds of $SECS s (each recorder's stop included)"
printf '%-14s %10s %12s %8s %12s %10s %10s\n' recorder "CPU s/min" "peak RSS KiB" frames "CPU/ffmpeg" "CPU/floor" "RSS/ffmpeg"
for n in "${NAMES[@]}"; do
    ref=ffmpeg-ts
    case $n in *-mp4) ref=ffmpeg-mp4 ;; esac
    printf '%-14s %10.2f %12d %8s %12.2f %10.2f %10.2f\n' "$n" "${MC[$n]}" "${MR[$n]}" \
        "$([ "$n" = rawdump ] && echo - || echo "${MF[$n]}")" \
        "$(echo "${MC[$n]} / ${MC[$ref]}" | bc -l)" "$(echo "${MC[$n]} / ${MC[rawdump]}" | bc -l)" \
        "$(echo "${MR[$n]} / ${MR[$ref]}" | bc -l)"
done
if [ -n "${BASE_BUILD:-}" ]; then
    printf '%-14s %10s %10s\n' recorder "CPU/base" "RSS/base"
    for f in avi ts mp4; do
        printf '%-14s %10.2f %10.2f\n' "castkeep-$f" \
            "$(echo "${MC[castkeep-$f]} / ${MC[base-$f]}" | bc -l)" \
            "$(echo "${MR[castkeep-$f]} / ${MR[base-$f]}" | bc -l)"
    done
fi
echo "goals: castkeep-avi and -ts CPU/ffmpeg <= 0.40 and CPU/floor <= 2; castkeep-mp4 CPU/ffmpeg <= 0.50; RSS/ffmpeg <= 0.50"

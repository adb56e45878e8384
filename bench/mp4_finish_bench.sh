#!/bin/bash
# Close time and peak memory of finishing a fragmented MP4 recording of
# ~1 GiB (H.264 1080p25 at about 6 Mbit/s with AAC, two fragments a second
# after an empty moov, as the MP4 writer lays it out) in place, against the
# full copy through libavformat that it replaced, in alternating rounds on
# fresh copies. Every run starts with the file on disk; the writeback each
# finish leaves behind is shown beside it. Goal: well under a second for
# 1 GiB in place, with memory that follows the index, not the file.
# Usage: bench/mp4_finish_bench.sh [MEGABYTES] [ROUNDS] (default 1024 3)
set -euo pipefail
cd "$(dirname "$0")/.."
MB=${1:-1024}
ROUNDS=${2:-3}
BUILD=${BUILD_DIR:-build}
cmake --build "$BUILD" -j2 --target mp4_finish_bench >/dev/null
WORK=$(mktemp -d /tmp/ckbenchXXXXXX)
trap 'rm -rf "$WORK"' EXIT

FF="ffmpeg -hide_banner -loglevel error -y"
$FF -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=frequency=1000:sample_rate=48000 \
    -t 20 -c:v libx264 -preset ultrafast -bf 0 -g 50 -b:v 6M -c:a aac -b:a 128k "$WORK/clip.mp4"
CLIP=$(stat -c %s "$WORK/clip.mp4")
LOOPS=$(( (MB * 1048576 + CLIP - 1) / CLIP - 1 ))
$FF -stream_loop "$LOOPS" -i "$WORK/clip.mp4" -c copy -frag_duration 500000 \
    -movflags empty_moov+default_base_moof+frag_custom+frag_keyframe+skip_trailer -brand mp42 \
    "$WORK/rec.mp4"
SIZE=$(stat -c %s "$WORK/rec.mp4")
MOOFS=$(grep -c moof <(python3 - "$WORK/rec.mp4" <<'PY'
import struct, sys
f = open(sys.argv[1], 'rb'); off = 0
while True:
    f.seek(off); h = f.read(16)
    if len(h) < 8: break
    size, kind = struct.unpack('>I4s', h[:8])
    if size == 1: size = struct.unpack('>Q', h[8:16])[0]
    print(kind.decode('latin1')); off += size
PY
))
echo "recording: $SIZE bytes, $MOOFS fragments; load $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"

declare -A T W R P
for round in $(seq "$ROUNDS"); do
    for mode in inplace copy; do
        cp "$WORK/rec.mp4" "$WORK/run.mp4"
        sync
        read -r t w r p < <("$BUILD/bench/mp4_finish_bench" "$mode" "$WORK/run.mp4")
        printf 'round %d %-7s: close %s s, writeback %s s, RSS %s kB before, peak %s kB\n' \
            "$round" "$mode" "$t" "$w" "$r" "$p"
        T[$mode]+="$t "; W[$mode]+="$w "; R[$mode]=$r; P[$mode]=$p
        ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 \
            "$WORK/run.mp4" | tr '\n' ' ' > "$WORK/$mode.count"
    done
    cmp -s "$WORK/inplace.count" "$WORK/copy.count" ||
        { echo "packet counts differ: $(cat "$WORK/inplace.count") / $(cat "$WORK/copy.count")"; exit 1; }
done
# The median of a list of numbers (the lower middle one of an even count).
median() { printf '%s\n' $1 | sort -g | sed -n "$(( ($(wc -w <<<"$1") + 1) / 2 ))p"; }
echo
printf '%-8s %10s %14s %14s %14s\n' finish "close (s)" "writeback (s)" "RSS before kB" "peak kB"
for mode in inplace copy; do
    printf '%-8s %10s %14s %14s %14s\n' "$mode" "$(median "${T[$mode]}")" \
        "$(median "${W[$mode]}")" "${R[$mode]}" "${P[$mode]}"
done
echo "packets per stream (both): $(cat "$WORK/inplace.count")"
printf 'close time in place / full copy (medians): %.4f\n' \
    "$(echo "$(median "${T[inplace]}") / $(median "${T[copy]}")" | bc -l)"

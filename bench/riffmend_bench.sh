#!/bin/bash
# Times riffmend on an unfinished ~1 GiB recording against copies of the
# same file: cat (coreutils 9 copies inside the kernel, copy_file_range:
# what the machine can do), dd with 1 MiB blocks (a plain read/write loop)
# and ffmpeg's stream copy, and prints the ratios. Goals: riffmend >= 0.8x
# cat's throughput, >= 3x ffmpeg's, and peak memory independent of the
# file's length.
# Usage: bench/riffmend_bench.sh [MEGABYTES] (default 1024)
set -euo pipefail
cd "$(dirname "$0")/.."
MB=${1:-1024}
BUILD=${BUILD_DIR:-build}
./scripts/build >/dev/null
WORK=$(mktemp -d /tmp/ckbenchXXXXXX)
trap 'rm -rf "$WORK"' EXIT

ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=640x360:rate=25 -t 20 \
    -c:v libx264 -preset ultrafast -bf 0 -g 50 -f h264 "$WORK/src.264"
"$BUILD/bench/avi_bloat" "$WORK/src.264" "$WORK/in.avi" "$MB"
# A small twin to compare peak memory against.
"$BUILD/bench/avi_bloat" "$WORK/src.264" "$WORK/small.avi" $((MB / 16 + 1))
SIZE=$(stat -c %s "$WORK/in.avi")
echo "input: $WORK/in.avi, $SIZE bytes (unfinished)"

now() { date +%s.%N; }
# One timed run, from a clean start: outputs removed and earlier writes
# flushed, so no run pays for another's writeback.
timed() {
    rm -f "$WORK"/out*
    sync
    local t0 t1
    t0=$(now)
    "$@" >/dev/null 2>&1
    t1=$(now)
    echo "$t1 - $t0" | bc -l
}
# The best and the median of a list of times.
best() { printf '%s\n' "$@" | sort -g | head -1; }
median() { printf '%s\n' "$@" | sort -g | sed -n "$(( ($# + 1) / 2 ))p"; }
cat "$WORK/in.avi" > /dev/null
ROUNDS=${ROUNDS:-5}
CAT=() DD=() RIFF=() FF=()
# The tools take turns, round after round: the page cache and the
# machine's moods are shared alike. The best time of each tool is what it
# costs; the medians show the spread (on virtual machines a plain copy
# alone swings between one and five times its best).
for _ in $(seq 1 "$ROUNDS"); do
    CAT+=("$(timed sh -c "cat '$WORK/in.avi' > '$WORK/out_cat.avi'")")
    DD+=("$(timed dd if="$WORK/in.avi" of="$WORK/out_dd.avi" bs=1M status=none)")
    RIFF+=("$(timed "$BUILD/repair/riffmend" -o "$WORK/out_fixed.avi" "$WORK/in.avi")")
    FF+=("$(timed ffmpeg -nostdin -y -v error -i "$WORK/in.avi" -c copy "$WORK/out_ff.avi")")
done
T_CAT=$(best "${CAT[@]}") T_DD=$(best "${DD[@]}") T_RIFF=$(best "${RIFF[@]}") T_FF=$(best "${FF[@]}")

peak_kb() {
    /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -1
}
if [ -x /usr/bin/time ]; then
    M_BIG=$(peak_kb "$BUILD/repair/riffmend" -o "$WORK/out_m1.avi" "$WORK/in.avi")
    M_SMALL=$(peak_kb "$BUILD/repair/riffmend" -o "$WORK/out_m2.avi" "$WORK/small.avi")
else
    M_BIG=n/a
    M_SMALL=n/a
fi

mbps() { echo "scale=1; $SIZE / 1048576 / $1" | bc -l; }
printf "cat      : %6.2f s  %8s MiB/s (in-kernel copy)\n" "$T_CAT" "$(mbps "$T_CAT")"
printf "dd copy  : %6.2f s  %8s MiB/s\n" "$T_DD" "$(mbps "$T_DD")"
printf "riffmend : %6.2f s  %8s MiB/s\n" "$T_RIFF" "$(mbps "$T_RIFF")"
printf "ffmpeg   : %6.2f s  %8s MiB/s\n" "$T_FF" "$(mbps "$T_FF")"
printf "riffmend / cat throughput    : %.2f (goal >= 0.80; medians: %.2f)\n" \
    "$(echo "$T_CAT / $T_RIFF" | bc -l)" "$(echo "$(median "${CAT[@]}") / $(median "${RIFF[@]}")" | bc -l)"
printf "riffmend / dd throughput     : %.2f (medians: %.2f)\n" \
    "$(echo "$T_DD / $T_RIFF" | bc -l)" "$(echo "$(median "${DD[@]}") / $(median "${RIFF[@]}")" | bc -l)"
printf "riffmend / ffmpeg throughput : %.2f (goal >= 3.00; medians: %.2f)\n" \
    "$(echo "$T_FF / $T_RIFF" | bc -l)" "$(echo "$(median "${FF[@]}") / $(median "${RIFF[@]}")" | bc -l)"
echo "riffmend peak memory: ${M_BIG} KB on $MB MiB, ${M_SMALL} KB on $((MB / 16 + 1)) MiB"

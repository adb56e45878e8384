# Helpers shared by the side-by-side benchmarks (sourced).

# The arguments [SECONDS] [FORMAT] (default 60 ts): sets SECS, FMT, FF_FMT
# (ffmpeg's container: MPEG-TS for avi) and BUILD, and builds.
bench_args() {
    SECS=${1:-60}
    FMT=${2:-ts}
    FF_FMT=$([ "$FMT" = mp4 ] && echo mp4 || echo mpegts)
    BUILD=${BUILD_DIR:-build}
    ./scripts/build >/dev/null
}

# User+system CPU seconds and peak RSS (VmHWM, KiB) of a running process:
# prints "cpu_seconds peak_kb".
usage() {
    local tck fields hwm
    tck=$(getconf CLK_TCK)
    fields=$(awk '{print $14 + $15}' "/proc/$1/stat")
    hwm=$(awk '/VmHWM/ {print $2}' "/proc/$1/status")
    echo "$(echo "$fields / $tck" | bc -l) $hwm"
}

# Prints one recorder's figures and its ratios to a reference's:
# report NAME CPU RSS REF_CPU REF_RSS CPU_GOAL RSS_GOAL
report() {
    printf '%-16s %6.2f s CPU, %7d KiB peak RSS, ratios CPU %.2f (goal <= %s), RSS %.2f (goal <= %s)\n' \
        "$1" "$2" "$3" "$(echo "$2 / $4" | bc -l)" "$6" "$(echo "$3 / $5" | bc -l)" "$7"
}

# 10 s of 1080p25 at ~6 Mbit/s with 128 kbit/s AAC at RATE Hz, key frames
# every 2 s, in the container FORMAT: make_clip OUT FORMAT RATE
make_clip() {
    ffmpeg -hide_banner -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=25 \
        -f lavfi -i "sine=frequency=1000:sample_rate=$3" -t 10 \
        -c:v libx264 -preset ultrafast -b:v 6M -maxrate 6M -bufsize 6M -g 50 -bf 0 \
        -c:a aac -b:a 128k -f "$2" "$1"
}

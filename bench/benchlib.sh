# Helpers shared by the side-by-side benchmarks (sourced).
BENCH_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# The arguments [SECONDS] [FORMAT] (default 60 ts): sets SECS, FMT, FF_FMT
# (ffmpeg's container: MPEG-TS for avi) and BUILD, and builds.
bench_args() {
    SECS=${1:-60}
    FMT=${2:-ts}
    FF_FMT=$([ "$FMT" = mp4 ] && echo mp4 || echo mpegts)
    BUILD=${BUILD_DIR:-build}
    ./scripts/build >/dev/null
}

# The load average and cores before a benchmark starts (what else was
# running shows here, not in the recorders' own figures).
load_line() {
    echo "load average at start: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) cores"
}

# Starts a recorder in the background under bench/measure.py, which writes
# "cpu_seconds peak_kib status" to OUT once it has ended, so its stop and
# close count: measured OUT DIR command... (sets MEASURED_PID).
measured() {
    local out=$1 dir=$2
    shift 2
    mkdir -p "$dir"
    rm -f "$out"
    (cd "$dir" && exec /usr/bin/python3 "$BENCH_DIR/measure.py" "$out" "$@") >"$dir.log" 2>&1 &
    MEASURED_PID=$!
}

# Stops measured recorders (SIGTERM) and waits until each has ended and
# written its figures: stop_measured PID...
stop_measured() {
    local p
    for p in "$@"; do kill "$p" 2>/dev/null || true; done
    for p in "$@"; do wait "$p" 2>/dev/null || true; done
}

# Video frames written in the files under DIR (every container ffprobe
# reads): the sum of each file's video packets.
video_frames() {
    local f n sum=0
    while IFS= read -r -d '' f; do
        n=$(ffprobe -v error -select_streams v:0 -count_packets \
            -show_entries stream=nb_read_packets -of csv=p=0 "$f" 2>/dev/null | head -1)
        sum=$((sum + ${n:-0}))
    done < <(find "$1" -type f \( -name '*.avi' -o -name '*.mp4' -o -name '*.ts' -o -name '*.bin' \
        -o -name '*.out' \) -size +0 -print0)
    echo "$sum"
}

# The median of numbers given as arguments.
median() { printf '%s\n' "$@" | grep -v '^$' | sort -g | awk '{a[NR]=$1} END {print a[int((NR + 1) / 2)]}'; }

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

# One round of castkeep beside ffmpeg on the same stream, into FMT, the two
# started in turn first (odd rounds castkeep first): pair_round R ROUND
# CK_URL FF_URL. Appends to CK_CPU, CK_RSS, CK_FR, FF_CPU, FF_RSS, FF_FR;
# calls pair_during (when defined) with both recorders' PIDs just before
# the stop.
CK_CPU=() CK_RSS=() CK_FR=() FF_CPU=() FF_RSS=() FF_FR=()
pair_round() {
    local R=$1 r=$2 ck_url=$3 ff_url=$4 ck ff c m
    mkdir -p "$R/ck"
    cat >"$R/ck/castkeep.cfg" <<CFG
<?xml version="1.0"?>
<config><log_enable>1</log_enable><log_level>2</log_level>
<castkeep><url>$ck_url</url><savepath>$R/ck</savepath><filefmt>$FMT</filefmt></castkeep>
</config>
CFG
    local i
    for i in 1 2; do
        if [ $(( (r + i) % 2 )) = 0 ]; then
            measured "$R/ck.cost" "$R/ck" "$BENCH_DIR/../$BUILD/core/castkeep" -f
            ck=$MEASURED_PID
        else
            measured "$R/ff.cost" "$R/ff" ffmpeg -nostdin -hide_banner -loglevel error -i "$ff_url" \
                -c copy -f "$FF_FMT" ffmpeg.out
            ff=$MEASURED_PID
        fi
    done
    sleep "$SECS"
    if declare -F pair_during >/dev/null; then pair_during "$ck" "$ff"; fi
    stop_measured "$ck" "$ff"
    read -r c m _ <"$R/ck.cost"; CK_CPU+=("$c"); CK_RSS+=("$m")
    read -r c m _ <"$R/ff.cost"; FF_CPU+=("$c"); FF_RSS+=("$m")
    CK_FR+=("$(video_frames "$R/ck")"); FF_FR+=("$(video_frames "$R/ff")")
    echo "round $r: castkeep ${CK_CPU[-1]} s CPU, ${CK_FR[-1]} frames; ffmpeg ${FF_CPU[-1]} s CPU, ${FF_FR[-1]} frames"
}

# The medians of the rounds of pair_round, against the goals CPU_GOAL and
# RSS_GOAL: pair_report CPU_GOAL RSS_GOAL
pair_report() {
    echo "medians of ${#CK_CPU[@]} rounds of $SECS s (each recorder's stop included)"
    report "castkeep ($FMT)" "$(median "${CK_CPU[@]}")" "$(median "${CK_RSS[@]}")" \
        "$(median "${FF_CPU[@]}")" "$(median "${FF_RSS[@]}")" "$1" "$2"
    printf 'ffmpeg:          %6.2f s CPU, %7d KiB peak RSS\n' "$(median "${FF_CPU[@]}")" "$(median "${FF_RSS[@]}")"
    printf 'video frames:    castkeep %d, ffmpeg %d\n' "$(median "${CK_FR[@]}")" "$(median "${FF_FR[@]}")"
}

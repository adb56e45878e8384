#!/bin/bash
# Soak: castkeep records two streams (an RTSP camera with H.264 and AAC
# into MP4, a Motion-JPEG camera into AVI) with a file switch every 10 s,
# for SECONDS (default 3600). Every minute it prints the process's
# resident memory, descriptors and threads; at the end the growth over the
# run and whether it stayed flat (memory ≤ 1 MB, no descriptor or thread
# more), and the growth after the first ten minutes, once the allocator's
# arenas and the caches have their working size. Recordings older than two minutes are deleted as it goes, each
# checked by ffprobe first (a file that does not open counts as bad).
#
#   bench/soak.sh [seconds] [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
DURATION=${1:-3600}
BUILD=${2:-$ROOT/build}
WORK=$(mktemp -d /tmp/castkeep-soak.XXXXXX)
PIDS=()
cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    wait 2>/dev/null || true
}
trap cleanup EXIT
sh tests/make_fixtures.sh "$BUILD/fixtures" >/dev/null

wait_ready() { # file -> port
    for _ in $(seq 1 200); do
        local p
        p=$(sed -n 's/^READY //p' "$1")
        if [ -n "$p" ]; then echo "$p"; return 0; fi
        sleep 0.1
    done
    echo "peer did not start: $(cat "$1")" >&2
    return 1
}

/usr/bin/python3 tests/peers/rtsp_server.py --port 0 --audio aac > "$WORK/rtsp.out" 2>&1 &
PIDS+=($!)
/usr/bin/python3 tests/peers/mjpeg_server.py --frames-dir "$BUILD/fixtures/jpeg" --port 0 \
    > "$WORK/mjpeg.out" 2>&1 &
PIDS+=($!)
RTSP_PORT=$(wait_ready "$WORK/rtsp.out")
MJPEG_PORT=$(wait_ready "$WORK/mjpeg.out")
mkdir -p "$WORK/rtsp" "$WORK/mjpeg"
cat > "$WORK/castkeep.cfg" <<EOF
<config>
    <log_enable>1</log_enable>
    <log_level>2</log_level>
    <castkeep>
        <url>rtsp://127.0.0.1:$RTSP_PORT/cam</url>
        <savepath>$WORK/rtsp</savepath>
        <filefmt>mp4</filefmt>
        <recordtime>10</recordtime>
    </castkeep>
    <castkeep>
        <url>http://127.0.0.1:$MJPEG_PORT/cam.mjpg</url>
        <savepath>$WORK/mjpeg</savepath>
        <filefmt>avi</filefmt>
        <recordtime>10</recordtime>
    </castkeep>
</config>
EOF
cd "$WORK"
"$BUILD/core/castkeep" -f -c castkeep.cfg > castkeep.out 2>&1 &
CK=$!
PIDS+=($CK)

sample() { # -> "rss_kb fds threads"
    local rss thr fds
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$CK/status")
    thr=$(awk '/^Threads:/ {print $2}' "/proc/$CK/status")
    fds=$(ls "/proc/$CK/fd" | wc -l)
    echo "$rss $fds $thr"
}

checked=0
bad=0
prune() { # finished recordings older than two minutes: check, then delete
    local f
    while IFS= read -r f; do
        if ffprobe -v error -show_entries format=duration -of csv=p=0 "$f" >/dev/null 2>&1; then
            checked=$((checked + 1))
        else
            bad=$((bad + 1))
            echo "bad recording: $f" >&2
            cp "$f" "$WORK/bad_$(basename "$f")" 2>/dev/null || true
        fi
        rm -f "$f" "$f.idx"
    done < <(find "$WORK/rtsp" "$WORK/mjpeg" -type f \( -name '*.mp4' -o -name '*.avi' \) -mmin +2)
}

sleep 60 # the first minute: sessions open, pools and caches fill
read -r rss0 fds0 thr0 < <(sample)
printf '%6s %10s %5s %7s\n' minute rss_kb fds threads
printf '%6d %10d %5d %7d\n' 1 "$rss0" "$fds0" "$thr0"
start=$(date +%s)
rss10=""
minute=1
while [ $(($(date +%s) - start + 60)) -lt "$DURATION" ]; do
    sleep 60
    minute=$(( ($(date +%s) - start) / 60 + 1 ))
    kill -0 "$CK" 2>/dev/null || { echo "castkeep died"; exit 1; }
    read -r rss fds thr < <(sample)
    printf '%6d %10d %5d %7d\n' "$minute" "$rss" "$fds" "$thr"
    if [ -z "$rss10" ] && [ "$minute" -ge 11 ]; then rss10=$rss; fi
    prune
done
kill -TERM "$CK"
wait "$CK" || true
files=$(grep -c "==>" castkeep.out || true)
echo "files started: $files, checked and deleted: $checked, bad: $bad"
echo "growth after the first minute: rss $((rss - rss0)) kB, fds $((fds - fds0)), threads $((thr - thr0))"
[ -n "$rss10" ] && echo "growth after the first ten minutes: rss $((rss - rss10)) kB"
if [ $((rss - rss0)) -le 1024 ] && [ "$fds" -le "$fds0" ] && [ "$thr" -le "$thr0" ] && [ "$bad" = 0 ]; then
    echo "flat: yes"
else
    echo "flat: NO"
    exit 1
fi

#!/bin/bash
# CPU seconds and peak memory of castkeep recording a 1080p25 ~6 Mbit/s
# H.264 + AAC MPEG-TS stream over SRT (an ffmpeg listener on 127.0.0.1
# looping a clip) for SECONDS, against `ffmpeg -i srt://... -c copy`
# recording the same clip from a twin listener at the same time, both into
# the container FORMAT (ts, avi or mp4; ffmpeg writes MPEG-TS for avi).
# Goals: castkeep at most half of ffmpeg's CPU time and a quarter of its
# peak RSS.
# Usage: bench/srt_bench.sh [SECONDS] [FORMAT] (default 60 ts)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/benchlib.sh
bench_args "$@"
WORK=$(mktemp -d /tmp/cksrtbenchXXXXXX)
PEERS=()
cleanup() {
    [ ${#PEERS[@]} -gt 0 ] && kill "${PEERS[@]}" 2>/dev/null && wait "${PEERS[@]}" 2>/dev/null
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
        -f mpegts "srt://127.0.0.1:$1?mode=listener&pkt_size=1316&latency=120000" &
    PEERS+=($!)
}
P1=$(free_port)
P2=$(free_port)
listen "$P1"
listen "$P2"
sleep 1
mkdir "$WORK/ck"
cat >"$WORK/ck/castkeep.cfg" <<CFG
<?xml version="1.0"?>
<config><log_enable>1</log_enable><log_level>2</log_level>
<castkeep><url>srt://127.0.0.1:$P1</url><savepath>$WORK/ck</savepath><filefmt>$FMT</filefmt></castkeep>
</config>
CFG

(cd "$WORK/ck" && exec "$OLDPWD/$BUILD/core/castkeep" -f) >/dev/null 2>&1 &
CK=$!
ffmpeg -nostdin -hide_banner -loglevel error -i "srt://127.0.0.1:$P2?latency=120000" -c copy \
    -f "$FF_FMT" "$WORK/ffmpeg.out" &
FF=$!
sleep "$SECS"
read -r CK_CPU CK_RSS < <(usage $CK)
read -r FF_CPU FF_RSS < <(usage $FF)
read -r CK_SRT < <(srt_threads $CK)
read -r FF_SRT < <(srt_threads $FF)
kill $CK $FF
wait $CK $FF 2>/dev/null || true
CK_BYTES=$(du -cb "$WORK"/ck/*."$FMT" | tail -1 | cut -f1)
FF_BYTES=$(stat -c %s "$WORK/ffmpeg.out")

report "castkeep ($FMT)" "$CK_CPU" "$CK_RSS" "$FF_CPU" "$FF_RSS" 0.50 0.25
printf 'ffmpeg:          %6.2f s CPU, %7d KiB peak RSS\n' "$FF_CPU" "$FF_RSS"
printf 'libsrt threads:  castkeep %.2f s, ffmpeg %.2f s; the rest: castkeep %.2f s, ffmpeg %.2f s (%.2f)\n' \
    "$CK_SRT" "$FF_SRT" "$(echo "$CK_CPU - $CK_SRT" | bc -l)" "$(echo "$FF_CPU - $FF_SRT" | bc -l)" \
    "$(echo "($CK_CPU - $CK_SRT) / ($FF_CPU - $FF_SRT)" | bc -l)"
printf 'recorded:        castkeep %d bytes, ffmpeg %d bytes\n' "$CK_BYTES" "$FF_BYTES"

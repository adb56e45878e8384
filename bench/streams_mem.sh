#!/bin/bash
# Private memory of one castkeep process recording 1, 2 and 8 Motion-JPEG
# streams (one test camera on 127.0.0.1 at 10 fps, AVI files), read from
# /proc/PID/smaps_rollup after SECONDS of recording, and what one more
# stream costs.
# Usage: bench/streams_mem.sh [SECONDS] (default 15)
set -euo pipefail
cd "$(dirname "$0")/.."
SECS=${1:-15}
BUILD=${BUILD_DIR:-build}
./scripts/build >/dev/null
FIX="$BUILD/fixtures"
[ -d "$FIX/jpeg" ] || sh tests/make_fixtures.sh "$FIX" >/dev/null
WORK=$(mktemp -d /tmp/ckmembenchXXXXXX)
PEER=
CK=
cleanup() {
    [ -n "$CK" ] && kill "$CK" 2>/dev/null && wait "$CK" 2>/dev/null
    [ -n "$PEER" ] && kill "$PEER" 2>/dev/null && wait "$PEER" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT

/usr/bin/python3 tests/peers/mjpeg_server.py --frames-dir "$FIX/jpeg" --fps 10 \
    >"$WORK/peer.out" 2>&1 &
PEER=$!
for _ in $(seq 100); do grep -q READY "$WORK/peer.out" && break; sleep 0.2; done
PORT=$(sed -n 's/^READY //p' "$WORK/peer.out")

private_kb() { # pid -> private KiB (clean + dirty)
    awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$1/smaps_rollup"
}

declare -A MEM
for N in 1 2 8; do
    D="$WORK/n$N"
    mkdir -p "$D"
    {
        echo '<?xml version="1.0"?>'
        echo "<config><log_enable>1</log_enable><log_level>2</log_level><max_streams>$N</max_streams>"
        for i in $(seq "$N"); do
            mkdir -p "$D/rec$i"
            echo "<castkeep><url>http://127.0.0.1:$PORT/cam$i.mjpg</url><savepath>$D/rec$i</savepath><recordtime>5</recordtime></castkeep>"
        done
        echo '</config>'
    } >"$D/castkeep.cfg"
    (cd "$D" && exec "$OLDPWD/$BUILD/core/castkeep" -f) >/dev/null 2>&1 &
    CK=$!
    sleep "$SECS"
    MEM[$N]=$(private_kb $CK)
    THREADS=$(ls "/proc/$CK/task" | wc -l)
    FILES=$(find "$D" -name '*.avi' | wc -l)
    kill $CK
    wait $CK 2>/dev/null || true
    CK=
    printf '%d stream(s): %6d KiB private, %6d KiB a stream, %d threads, %d files\n' \
        "$N" "${MEM[$N]}" $((MEM[$N] / N)) "$THREADS" "$FILES"
done
printf 'one more stream: %d KiB private (from 1 to 8 streams)\n' $(((MEM[8] - MEM[1]) / 7))

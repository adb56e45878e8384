#!/bin/sh
# The test RTSP server playing a recording holds a crowd: CLIENTS clients
# (default 16) join its shared stream at the same moment, twice (the stream
# stops with its last client, the server says so, and the next crowd starts
# it again), and every one of them gets the stream. The benchmarks and multi-client tests rely on this.
set -eu
PEERS=$(cd "$(dirname "$0")" && pwd)
CLIENTS=${1:-16}
# On fewer than four processors GStreamer's server resets some of a crowd
# that joins at one moment (a third of the runs on two): the check needs
# four (castkeep's own tests reconnect and do not depend on it).
if [ "$(nproc)" -lt 4 ]; then
    echo "skipped: $(nproc) processors, the check needs 4"
    exit 77
fi
WORK=$(mktemp -d /tmp/ckcrowdXXXXXX)
SERVER=
cleanup() {
    [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
    rm -rf "$WORK"
}
trap cleanup EXIT
ffmpeg -nostdin -hide_banner -loglevel error -f lavfi -i testsrc2=size=320x240:rate=25 \
    -f lavfi -i sine=frequency=1000:sample_rate=48000 -t 30 \
    -c:v libx264 -preset ultrafast -g 50 -bf 0 -c:a aac -b:a 64k "$WORK/clip.mp4"
/usr/bin/python3 "$PEERS/rtsp_server.py" --file "$WORK/clip.mp4" >"$WORK/server.out" 2>&1 &
SERVER=$!
PORT=
for _ in $(seq 100); do
    PORT=$(sed -n 's/^READY //p' "$WORK/server.out")
    [ -n "$PORT" ] && break
    kill -0 "$SERVER" || break
    sleep 0.1
done
[ -n "$PORT" ] || { cat "$WORK/server.out"; exit 1; }
for round in 1 2; do
    if ! /usr/bin/python3 "$PEERS/rtsp_crowd.py" "rtsp://127.0.0.1:$PORT/cam" \
        --clients "$CLIENTS" --seconds 3 >"$WORK/crowd.out"; then
        grep -v ': ok ' "$WORK/crowd.out"
        echo "round $round: the server did not hold $CLIENTS clients"
        exit 1
    fi
    tail -1 "$WORK/crowd.out"
    kill -0 "$SERVER" || { echo "round $round: the server ended"; cat "$WORK/server.out"; exit 1; }
    # The next crowd joins once the stream has stopped with its last client.
    for _ in $(seq 100); do
        [ "$(grep -c '^IDLE' "$WORK/server.out")" -ge "$round" ] && break
        sleep 0.1
    done
    [ "$(grep -c '^IDLE' "$WORK/server.out")" -ge "$round" ] ||
        { echo "round $round: the shared stream did not stop with its last client"; exit 1; }
done

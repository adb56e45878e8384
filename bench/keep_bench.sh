#!/bin/bash
# What a folder full of old recordings costs retention. Two castkeeps
# record the same RTSP camera side by side, one into a folder that holds
# FILES old recordings of the camera (12 days of 10 s files: within
# keep_days 30 and keep_mb, so every one stays), one into an empty folder;
# both with the same limits, 10 s files and a status file. The figures are
# the medians over ROUNDS, the order of the two alternating from round to
# round, each castkeep measured from its start to the end of its stop:
# CPU seconds (user+system), peak RSS and the bytes it recorded.
# Goal: the full folder costs at most 1.5x the CPU of the empty one.
# Then STREAMS streams in one castkeep, each into a folder of its own with
# FILES old recordings, beside the same streams into empty folders: the
# longest time the status file went without a rewrite (goal: its 5 s, as
# seen by a watcher looking every 20 ms) and the CPU of each.
# The camera is GStreamer's RTSP server playing a 1080p25 ~6 Mbit/s H.264 +
# AAC recording, one server for two clients (which join 2 s apart).
# BASE=<older castkeep> runs that program in the same rounds too, for a
# comparison.
# LIMITS=days leaves keep_mb out (no size is needed then, so the first read
# of a folder looks at no file). ROUNDS 0 or STREAMS 0 leaves a part out.
# Usage: bench/keep_bench.sh [SECONDS] [ROUNDS] [FILES] [STREAMS] (default 60 3 100000 32)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/benchlib.sh
SECS=${1:-60}
ROUNDS=${2:-3}
FILES=${3:-100000}
STREAMS=${4:-32}
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" >/dev/null
cmake --build "$BUILD" -j4 --target castkeep >/dev/null
WORK=$(mktemp -d /tmp/ckkeepbenchXXXXXX)
cleanup() {
    [ -n "${KEEP:-}" ] && echo "kept $WORK" || rm -rf "$WORK"
}
trap cleanup EXIT
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
make_clip "$WORK/clip10.mp4" mp4 48000
ffmpeg -hide_banner -loglevel error -stream_loop $(((SECS + 30) / 10)) -i "$WORK/clip10.mp4" \
    -c copy "$WORK/clip.mp4"
/usr/bin/python3 - "$WORK" "$(pwd)/$BUILD/core/castkeep" "${BASE:-}" \
    "$SECS" "$ROUNDS" "$FILES" "$STREAMS" <<'PY'
import os, random, signal, statistics, subprocess, sys, threading, time

work, ck, base, secs, rounds, nfiles, nstreams = sys.argv[1:8]
secs, rounds, nfiles, nstreams = int(secs), int(rounds), int(nfiles), int(nstreams)
HOST = "127.0.0.1"
LIMITS = os.environ.get("LIMITS", "days,mb")
SETTLE = secs / 2  # s: start-up (the first read of the folders) is over by then
STAGGER = 2  # s between the starts of castkeeps that share a server
peers = []
recorders = []  # castkeeps running, stopped if the benchmark is
signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))


def start_server():
    out = open(os.path.join(work, "peer%d.out" % len(peers)), "w+")
    p = subprocess.Popen(["/usr/bin/python3", "tests/peers/rtsp_server.py", "--file",
                          os.path.join(work, "clip.mp4")], stdout=out, stderr=subprocess.STDOUT)
    peers.append(p)
    for _ in range(100):
        out.seek(0)
        for line in out:
            if line.startswith("READY "):
                return "rtsp://127.0.0.1:%s/cam" % line.split()[1]
        time.sleep(0.2)
    sys.exit("the RTSP server did not start")


def old_folder(path):
    """FILES recordings of HOST, 10 s apart back from an hour ago, of 1 to
    8 MB each (sparse: their sizes count, not the disk)."""
    os.makedirs(path)
    t = time.time() - 3600
    rnd = random.Random(1)
    for i in range(nfiles):
        tm = time.localtime(t - 10 * i)
        name = "%s_%s_%d.avi" % (HOST, time.strftime("%Y_%m_%d_%H_%M_%S", tm),
                                 rnd.randrange(100, 2147483647))
        fd = os.open(os.path.join(path, name), os.O_WRONLY | os.O_CREAT, 0o644)
        os.ftruncate(fd, rnd.randrange(1 << 20, 8 << 20))
        os.close(fd)


def cpu_seconds(pid):
    """User and system CPU seconds of a running process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def peak_rss(pid):
    """VmHWM of a running process, KiB."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def linked_copy(src, dst):
    os.makedirs(dst)
    for n in os.listdir(src):
        os.link(os.path.join(src, n), os.path.join(dst, n))


def config(streams, status):
    c = ("<?xml version=\"1.0\"?>\n<config><log_enable>1</log_enable><log_level>2</log_level>"
         "<max_streams>%d</max_streams><status_file>%s</status_file>\n" % (len(streams), status))
    limits = "<keep_days>30</keep_days>"
    if "mb" in LIMITS.split(","):
        limits += "<keep_mb>100000000</keep_mb>"  # 100 TB: every recording stays
    for url, folder in streams:
        c += ("<castkeep><url>%s</url><savepath>%s</savepath><filefmt>avi</filefmt>"
              "<recordtime>10</recordtime>%s</castkeep>\n" % (url, folder, limits))
    return c + "</config>\n"


class Run:
    """One castkeep in a folder of its own, measured from start to stop."""

    def __init__(self, prog, rundir, streams, known):
        os.makedirs(rundir, exist_ok=True)
        self.dir = rundir
        self.status = os.path.join(rundir, "castkeep.prom")
        with open(os.path.join(rundir, "castkeep.cfg"), "w") as f:
            f.write(config(streams, self.status))
        self.prog = prog
        self.folders = [f for _, f in streams]
        self.known = known  # names that were there before the start
        self.gaps = []

    def start(self):
        self.p = subprocess.Popen([self.prog, "-f"], cwd=self.dir, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        recorders.append(self.p)
        self.t0 = time.monotonic()
        self.watching = True
        self.hwm = 0
        self.cpu_settled = None
        self.watcher = threading.Thread(target=self.watch)
        self.watcher.start()

    def watch(self):
        """Times between two rewrites of the status file (its inode changes
        with every rename over it), from the start to the stop."""
        last_ino, last_t = None, self.t0
        while self.watching:
            try:
                ino = os.stat(self.status).st_ino
            except FileNotFoundError:
                ino = None
            now = time.monotonic()
            if ino is not None and ino != last_ino:
                self.gaps.append(now - last_t)
                last_ino, last_t = ino, now
            if int(now * 2) != int((now - 0.02) * 2):
                self.hwm = max(self.hwm, peak_rss(self.p.pid))
            if self.cpu_settled is None and now - self.t0 >= SETTLE:
                self.cpu_settled = cpu_seconds(self.p.pid)
            time.sleep(0.02)
        self.gaps.append(time.monotonic() - last_t)

    def stop(self):
        self.watching = False
        self.watcher.join()
        self.hwm = max(self.hwm, peak_rss(self.p.pid))
        self.p.send_signal(signal.SIGTERM)
        _, status, ru = os.wait4(self.p.pid, 0)
        recorders.remove(self.p)
        self.cpu = ru.ru_utime + ru.ru_stime
        self.steady = self.cpu - (self.cpu_settled or 0)
        self.rss = self.hwm
        self.bytes = 0
        for f in self.folders:
            for n in os.listdir(f):
                if n not in self.known:
                    self.bytes += os.path.getsize(os.path.join(f, n))
        self.gap = max(self.gaps) if self.gaps else float("inf")
        if status != 0:
            sys.exit("castkeep in %s ended with status %d" % (self.dir, status))


def run_side_by_side(pairs, r):
    """The runs at the same time, each for secs; they start STAGGER apart
    (the test RTSP server may abort when clients join a shared stream at
    the same moment) in an order that alternates from round to round."""
    runs = [Run(*p) for p in pairs]
    order = runs if r % 2 == 0 else list(reversed(runs))
    for i, run in enumerate(order):
        if i > 0:
            time.sleep(STAGGER)
        run.start()
    for run in order:
        time.sleep(max(0, run.t0 + secs - time.monotonic()))
        run.stop()
    for run in runs:
        if run.bytes == 0:
            sys.exit("castkeep in %s recorded nothing: no figures" % run.dir)
    return runs


try:
    t = time.monotonic()
    master = os.path.join(work, "old")
    old_folder(master)
    print("%d old recordings made in %.1f s" % (nfiles, time.monotonic() - t))
    old_names = set(os.listdir(master))
    progs = [("castkeep", ck)] + ([("base", base)] if base else [])
    url = {tag: start_server() for tag, _ in progs}  # two clients each

    figures = {}
    for r in range(rounds):
        pairs = []
        for tag, prog in progs:
            full = os.path.join(work, "r%d-%s-full" % (r, tag))
            linked_copy(master, full)
            empty = os.path.join(work, "r%d-%s-empty" % (r, tag))
            os.makedirs(empty)
            pairs.append((prog, full + ".run", [(url[tag], full)], old_names))
            pairs.append((prog, empty + ".run", [(url[tag], empty)], set()))
        runs = run_side_by_side(pairs, r)
        for i, (tag, _) in enumerate(progs):
            for kind, run in (("full", runs[2 * i]), ("empty", runs[2 * i + 1])):
                figures.setdefault((tag, kind), []).append(run)
        print("round %d: " % (r + 1) + ", ".join(
            "%s %s %.2f s CPU" % (tag, kind, runs[2 * i + j].cpu)
            for i, (tag, _) in enumerate(progs) for j, kind in enumerate(("full", "empty"))))

    med = lambda runs, attr: statistics.median(getattr(x, attr) for x in runs)
    if rounds > 0:
        print("\none stream, %d s, limits %s, medians of %d rounds:" % (secs, LIMITS, rounds))
    for tag, _ in progs if rounds > 0 else []:
        full, empty = figures[(tag, "full")], figures[(tag, "empty")]
        for kind, runs in (("full", full), ("empty", empty)):
            print("  %-8s %-5s folder: %6.2f s CPU, %7d KiB peak RSS, %6.1f MB recorded"
                  % (tag, kind, med(runs, "cpu"), med(runs, "rss"), med(runs, "bytes") / 1e6))
        print("  %-8s CPU ratio full/empty %.2f (goal <= 1.5); after the first %d s %.2f; "
              "start-up %.2f s CPU more; RSS +%d KiB"
              % (tag, med(full, "cpu") / med(empty, "cpu"), SETTLE,
                 med(full, "steady") / med(empty, "steady"),
                 (med(full, "cpu") - med(full, "steady")) - (med(empty, "cpu") - med(empty, "steady")),
                 med(full, "rss") - med(empty, "rss")))

    if nstreams > 0:
        # Stream i of the full folders and stream i of the empty ones share
        # a server; the two castkeeps start STAGGER apart. Each program has
        # servers of its own.
        for tag, prog in progs:
            urls = [start_server() for _ in range(nstreams)]
            t = time.monotonic()
            full, empty = [], []
            for i in range(nstreams):
                f = os.path.join(work, "m-%s-full%d" % (tag, i))
                linked_copy(master, f)
                full.append((urls[i], f))
                e = os.path.join(work, "m-%s-empty%d" % (tag, i))
                os.makedirs(e)
                empty.append((urls[i], e))
            print("\n%s: %d folders of %d old recordings linked in %.1f s"
                  % (tag, nstreams, nfiles, time.monotonic() - t))
            runs = run_side_by_side(
                [(prog, os.path.join(work, "m-%s-full.run" % tag), full, old_names),
                 (prog, os.path.join(work, "m-%s-empty.run" % tag), empty, set())], 0)
            print("%s, %d streams, %d s, limits %s:" % (tag, nstreams, secs, LIMITS))
            for kind, run in (("full", runs[0]), ("empty", runs[1])):
                print("  %-8s %-5s folders: longest status gap %5.2f s (goal 5), %6.2f s CPU "
                      "(%.2f s after the first %d s), %7d KiB peak RSS, %7.1f MB recorded"
                      % (tag, kind, run.gap, run.cpu, run.steady, SETTLE, run.rss,
                         run.bytes / 1e6))
            for p in peers:
                p.terminate()
                p.wait()
            peers.clear()
            for i in range(nstreams):
                for d in ("m-%s-full%d" % (tag, i), "m-%s-empty%d" % (tag, i)):
                    subprocess.run(["rm", "-rf", os.path.join(work, d)])
finally:
    for p in recorders + peers:
        p.terminate()
        p.wait()
PY

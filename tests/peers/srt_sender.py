#!/usr/bin/python3
"""SRT senders for the tests, on loopback: a live MPEG-TS from ffmpeg's test
sources, served to SRT callers in one of two ways.

  --kind ffmpeg   ffmpeg itself is the SRT listener; it serves one caller and
                  is started again after each (a fresh encode per caller, so
                  the caller gets a key frame first).
  --kind relay    ffmpeg sends the TS over UDP to srt-live-transmit, which
                  serves callers one after another; callers join mid-stream.
                  Stopping the encoder (SIGSTOP to the pid printed as
                  "FEEDER <pid>") leaves the SRT connection up without data;
                  an encoder that ends is replaced by a new one.

  --video h264|h265|mpeg4|none  --audio aac|none
  --passphrase P [--pbkeylen N]  encrypt (ffmpeg kind)
  --gop N                        frames per GOP (default 50 at 25 fps)
  --sync                         a white picture and a beep at the start of each second
  --progress FILE                the encoders' progress (frame=N) for tests, in
                                 FILE.1 for the first encoder, FILE.2 ...
Prints "READY <port>" once callers can connect; SIGTERM stops it all.
SIGUSR1 ends the current encoder (ffmpeg kind: the caller loses its
connection, and the listener comes back for the next caller).
"""
import argparse
import ctypes
import os
import signal
import subprocess
import sys
import time

VIDEO = {
    "h264": ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
             "-bf", "0", "-sc_threshold", "0"],
    "h265": ["-c:v", "libx265", "-preset", "ultrafast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
             "-x265-params", "bframes=0:scenecut=0:repeat-headers=1:log-level=error"],
    "mpeg4": ["-c:v", "mpeg4", "-q:v", "5", "-bf", "0"],
}


def encoder_args(a, out):
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-re"]
    if a.progress:
        encoder_args.runs = getattr(encoder_args, "runs", 0) + 1
        cmd += ["-progress", f"{a.progress}.{encoder_args.runs}"]
    if a.video != "none" and a.sync:
        # A white picture at the start of every second, black between.
        cmd += ["-f", "lavfi", "-i",
                f"color=black:size=320x240:rate={a.fps}[b];color=white:size=320x240:rate={a.fps}[w];"
                f"[b][w]overlay=enable='lt(mod(t,1),{1.0 / a.fps - 0.001:.3f})'"]
    elif a.video != "none":
        cmd += ["-f", "lavfi", "-i", f"testsrc2=size=640x360:rate={a.fps}"]
    if a.audio != "none" and a.sync:
        # A 1 kHz beep of 100 ms at the start of every second, silence between.
        cmd += ["-f", "lavfi", "-i", "aevalsrc='if(lt(mod(t,1),0.1),0.5*sin(2*PI*1000*t),0)':s=48000"]
    elif a.audio != "none":
        cmd += ["-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000"]
    if a.video != "none":
        cmd += VIDEO[a.video] + ["-g", str(a.gop), "-keyint_min", str(a.gop)]
        if a.video == "h265":
            cmd[-4:] = []  # x265 takes its GOP from its own parameters
            cmd[cmd.index("-x265-params") + 1] += f":keyint={a.gop}:min-keyint={a.gop}"
    if a.audio != "none":
        cmd += ["-c:a", "aac", "-b:a", "64k", "-ac", "1"]
    return cmd + ["-f", "mpegts", out]


def die_with_parent():
    """Run in each child: it is killed when this script dies, even by SIGKILL,
    so no encoder outlives a test."""
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def spawn(cmd):
    return subprocess.Popen(cmd, preexec_fn=die_with_parent)


def udp_bound(port):
    """True once something listens on UDP port (SRT listeners are UDP)."""
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(name) as f:
                for line in f.readlines()[1:]:
                    local = line.split()[1]
                    if int(local.rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


def wait_bound(port, child):
    for _ in range(200):
        if udp_bound(port):
            return True
        if child is not None and child.poll() is not None:
            return False
        time.sleep(0.05)
    return False


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--kind", choices=["ffmpeg", "relay"], default="ffmpeg")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--udp-port", type=int, default=0, help="relay: the encoder's UDP port")
    p.add_argument("--video", choices=sorted(VIDEO) + ["none"], default="h264")
    p.add_argument("--audio", choices=["aac", "none"], default="aac")
    p.add_argument("--passphrase")
    p.add_argument("--pbkeylen", type=int)
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--gop", type=int, default=50)
    p.add_argument("--sync", action="store_true",
                   help="a white picture and a beep at the start of every second, to measure A/V sync")
    p.add_argument("--progress", help="ffmpeg -progress file: frames encoded so far (frame=N)")
    a = p.parse_args()

    children = []
    stopping = [False]

    def stop(*_):
        stopping[0] = True
        for c in children:
            if c.poll() is None:
                c.send_signal(signal.SIGCONT)
                c.terminate()
        for c in children:
            try:
                c.wait(5)
            except subprocess.TimeoutExpired:
                c.kill()
        sys.exit(0)

    def drop(*_):
        for c in children:
            if c.poll() is None:
                c.terminate()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    signal.signal(signal.SIGUSR1, drop)

    if a.kind == "relay":
        udp = a.udp_port or a.port + 1
        slt = spawn(["srt-live-transmit", "-q", f"udp://127.0.0.1:{udp}",
                                f"srt://127.0.0.1:{a.port}?mode=listener&latency=120"])
        children.append(slt)
        if not wait_bound(a.port, slt):
            print("relay did not start", file=sys.stderr)
            stop()
        print(f"READY {a.port}", flush=True)
        while not stopping[0]:
            # An encoder that ends (killed by a test) is replaced by a fresh
            # one: its times start over, as a restarted encoder's do.
            enc = spawn(encoder_args(a, f"udp://127.0.0.1:{udp}?pkt_size=1316"))
            children[:] = [slt, enc]
            print(f"FEEDER {enc.pid}", flush=True)
            while enc.poll() is None and not stopping[0]:
                time.sleep(0.1)
                if slt.poll() is not None:
                    print("relay ended", file=sys.stderr, flush=True)
                    stop()
        return

    url = f"srt://127.0.0.1:{a.port}?mode=listener&pkt_size=1316&latency=120"
    if a.passphrase:
        url += f"&passphrase={a.passphrase}"
        if a.pbkeylen:
            url += f"&pbkeylen={a.pbkeylen}"
    first = True
    while not stopping[0]:
        enc = spawn(encoder_args(a, url))
        children[:] = [enc]
        if first:
            if not wait_bound(a.port, enc):
                print("listener did not start", file=sys.stderr)
                stop()
            print(f"READY {a.port}", flush=True)
            first = False
        while enc.poll() is None and not stopping[0]:
            time.sleep(0.1)
        # The caller left (or was refused): listen again for the next one.
        time.sleep(0.1)


if __name__ == "__main__":
    main()

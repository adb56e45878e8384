#!/usr/bin/python3
# RTMP test server: nginx with the RTMP module on 127.0.0.1, and ffmpeg
# publishers feeding it (a test picture and a 1 kHz tone, real time).
#   --port P              listening port (0: a free one)
#   --publish NAME:V:A    a publisher on live/NAME; V h264|sync|none, A aac|beep|pcma|pcmu|none
#                         (repeatable); NAME:file:PATH loops the file PATH as it is.
#                         sync: a white picture at the start of every second, black
#                         between; beep: 100 ms of 1 kHz then, silence between (48 kHz)
#   --gop N               frames between key frames (default 50)
#   --tls                 also a TLS front (nginx's stream module) for rtmps, with a
#                         certificate for 127.0.0.1 from a test CA made here
# Prints "TLS <port> <CA file>" (with --tls), then "READY <port>" once nginx
# listens and the publishers run.
# SIGUSR1 restarts the publishers (their stamps start again at 0), SIGUSR2
# restarts nginx on the same port; SIGTERM stops everything.
# Debian: nginx libnginx-mod-rtmp libnginx-mod-stream ffmpeg openssl
import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

TLS_CONF = """stream {
    server {
        listen 127.0.0.1:%d ssl;
        ssl_certificate %s/server.pem;
        ssl_certificate_key %s/server.key;
        proxy_pass 127.0.0.1:%d;
    }
}
"""

CONF = """load_module /usr/lib/nginx/modules/ngx_rtmp_module.so;
%s
daemon off;
master_process on;
worker_processes 1;
pid nginx.pid;
error_log stderr warn;
events { worker_connections 256; }
rtmp {
    access_log off;
    server {
        listen 127.0.0.1:%d;
        chunk_size 4096;
        application live {
            live on;
            record off;
            wait_key on;
            allow publish 127.0.0.1;
            deny publish all;
            allow play 127.0.0.1;
            deny play all;
        }
    }
}
"""


def die_with_parent():
    """Children get SIGTERM when this script ends, however it ends."""
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def spawn(cmd):
    return subprocess.Popen(cmd, preexec_fn=die_with_parent)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_port(port, secs):
    end = time.time() + secs
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.5).close()
            return True
        except OSError:
            time.sleep(0.1)
    return False


def make_certs(d):
    """A test CA and a server certificate for 127.0.0.1 signed by it."""
    def run(*cmd):
        subprocess.run(cmd, cwd=d, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", "ca.key",
        "-out", "ca.pem", "-days", "2", "-subj", "/CN=castkeep test CA")
    run("openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", "server.key",
        "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(d, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\n")
    run("openssl", "x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
        "-CAcreateserial", "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")
    return os.path.join(d, "ca.pem")


def publisher_cmd(port, name, video, audio, gop):
    url = "rtmp://127.0.0.1:%d/live/%s" % (port, name)
    if video == "file":
        return ["ffmpeg", "-nostdin", "-v", "error", "-stream_loop", "-1", "-re", "-i", audio,
                "-c", "copy", "-f", "flv", url]
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-re"]
    enc = []
    if video == "sync":
        cmd += ["-f", "lavfi", "-i",
                "color=black:size=320x240:rate=25[b];color=white:size=320x240:rate=25[w];"
                "[b][w]overlay=enable='lt(mod(t,1),0.039)'"]
    elif video == "h264":
        cmd += ["-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25"]
    if video in ("h264", "sync"):
        enc += ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency",
                "-pix_fmt", "yuv420p", "-g", str(gop), "-keyint_min", str(gop),
                "-sc_threshold", "0", "-bf", "0"]
    if audio == "aac":
        cmd += ["-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100"]
        enc += ["-c:a", "aac", "-b:a", "64k", "-ac", "1"]
    elif audio == "beep":
        cmd += ["-f", "lavfi", "-i", "aevalsrc='if(lt(mod(t,1),0.1),0.5*sin(2*PI*1000*t),0)':s=48000"]
        enc += ["-c:a", "aac", "-b:a", "64k", "-ac", "1"]
    elif audio in ("pcma", "pcmu"):
        cmd += ["-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=8000"]
        enc += ["-c:a", "pcm_alaw" if audio == "pcma" else "pcm_mulaw", "-ar", "8000", "-ac", "1"]
    return cmd + enc + ["-f", "flv", "rtmp://127.0.0.1:%d/live/%s" % (port, name)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--publish", action="append", default=[])
    ap.add_argument("--gop", type=int, default=50)
    ap.add_argument("--tls", action="store_true")
    a = ap.parse_args()
    port = a.port or free_port()
    prefix = tempfile.mkdtemp(prefix="nginx-", dir=os.getcwd())  # in the test folder
    stream = ""
    if a.tls:
        ca = make_certs(prefix)
        tls_port = free_port()
        stream = "load_module /usr/lib/nginx/modules/ngx_stream_module.so;\n" + \
            TLS_CONF % (tls_port, prefix, prefix, port)
        print("TLS %d %s" % (tls_port, ca), flush=True)
    with open(os.path.join(prefix, "nginx.conf"), "w") as f:
        f.write(CONF % (stream, port))
    state = {"nginx": None, "pubs": [], "restart_pubs": False, "restart_nginx": False,
             "stop": False}

    def start_nginx():
        state["nginx"] = spawn(
            ["nginx", "-e", "stderr", "-c", os.path.join(prefix, "nginx.conf"), "-p", prefix + "/"])
        return wait_port(port, 10)

    def stop(p):
        if p is not None and p.poll() is None:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()

    def start_pubs():
        state["pubs"] = []
        for pub in a.publish:
            name, video, audio = pub.split(":")
            state["pubs"].append(
                [spawn(publisher_cmd(port, name, video, audio, a.gop)), pub])

    signal.signal(signal.SIGUSR1, lambda *_: state.__setitem__("restart_pubs", True))
    signal.signal(signal.SIGUSR2, lambda *_: state.__setitem__("restart_nginx", True))
    signal.signal(signal.SIGTERM, lambda *_: state.__setitem__("stop", True))
    if not start_nginx():
        print("nginx did not start", flush=True)
        return 1
    start_pubs()
    time.sleep(1.0)
    print("READY %d" % port, flush=True)
    while not state["stop"]:
        time.sleep(0.1)
        if state["restart_pubs"]:
            state["restart_pubs"] = False
            for p in state["pubs"]:
                stop(p[0])
            start_pubs()
        if state["restart_nginx"]:
            state["restart_nginx"] = False
            stop(state["nginx"])
            start_nginx()
        for p in state["pubs"]:
            if p[0].poll() is not None:  # lost its server: publish again
                name, video, audio = p[1].split(":")
                time.sleep(0.5)
                p[0] = spawn(publisher_cmd(port, name, video, audio, a.gop))
    for p in state["pubs"]:
        stop(p[0])
    stop(state["nginx"])
    subprocess.run(["rm", "-rf", prefix])
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""A misbehaving RTSP server for the tests (standard library only).

  rtsp_hostile.py --mode garbage|endless-header|absurd-sdp|bad-length|huge-frame|request|udp-drop
                        |udp-source|udp-stray|big-frames|udp-early|tcp-early|long-line|negative-length
                        |long-challenge|big-sdp|slow|auth|auth-stale|http-slow|http-endless|http-bad-length
                        [--early before|with|after]
Answers OPTIONS normally, then misbehaves at DESCRIBE (or at PLAY for
huge-frame; udp-drop refuses TCP, sets up UDP and hangs up after PLAY).
Streaming modes send a real H.264 stream (25 pictures a second) after
PLAY: udp-source and udp-stray refuse TCP and send RTP over UDP from
127.0.0.2, which udp-source names in its Transport answer (source=) and
udp-stray does not (--rtp-port P sends it from port P); big-frames sends it interleaved with a 65535-byte
frame on the RTCP channel every second. udp-early refuses TCP and sends
RTP over UDP from the server's own address, starting --early before its
PLAY answer (the first 0.2 s of the stream, then the answer), with it
(the sending starts as the answer leaves) or after it; a request path
holding "mjpeg" gets a Motion-JPEG stream (RFC 2435), one holding "mid"
starts a second into the first GOP instead of at its key frame. tcp-early
does the same with RTP interleaved on the RTSP connection.
--session-timeout N announces a session time-out, --get-parameter lists
GET_PARAMETER in Public, and --requests FILE appends the method of every
request to FILE.
At DESCRIBE, long-line answers with a 9000-byte header line,
negative-length with Content-Length -1, long-challenge with a Digest
challenge whose nonce has 300 characters, big-sdp with a session
description of 200 lines (then plays), slow with a whole answer sent one
byte a second. The http- modes answer an HTTP GET: one byte a second, with
header lines that never end, or with a Content-Length past any limit.
Login modes ask for Digest credentials (user admin, password right, realm
cam) before any answer, with a fresh nonce in every challenge: auth refuses
wrong ones with the same challenge; auth-stale answers the first right
login with stale=true and a new nonce, then takes the right ones. --logins
FILE gets "CONNECT" for every connection and "LOGIN <nonce> ok|bad" for
every request with credentials.
Prints "READY <port>"; SIGTERM stops it.
"""
import argparse
import hashlib
import os
import signal
import socket
import socketserver
import struct
import subprocess
import threading
import time

A = None


SESSION = b"1234"


def reply(code, cseq, extra=b"", body=b""):
    head = b"RTSP/1.0 %d OK\r\nCSeq: %s\r\n" % (code, cseq) + extra
    if body:
        head += b"Content-Type: application/sdp\r\nContent-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


AUS = []

SDP = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
       b"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n")


def h264_access_units():
    """A 4 s H.264 stream, one slice a picture, as lists of NAL units."""
    es = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "4",
         "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-g", "50", "-pix_fmt", "yuv420p",
         "-x264-params", "repeat-headers=1:sliced-threads=0", "-f", "h264", "-"],
        stdout=subprocess.PIPE, check=True).stdout
    units, i = [], 0
    starts = []
    while True:
        j = es.find(b"\x00\x00\x01", i)
        if j < 0:
            break
        starts.append(j + 3)
        i = j + 3
    for k, st in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(es)
        while end > st and es[end - 1] == 0:
            end -= 1
        units.append(es[st:end])
    aus, cur = [], []
    for u in units:
        cur.append(u)
        if u[0] & 0x1F in (1, 5):
            aus.append(cur)
            cur = []
    return aus


def rtp_packets(au, seq, ts, ssrc):
    """RTP packets of one access unit (single units and FU-A)."""
    out = []
    for n, u in enumerate(au):
        last = n == len(au) - 1
        if len(u) <= 1400:
            frags = [(u, last)]
        else:
            frags = []
            body, hdr = u[1:], u[0]
            for off in range(0, len(body), 1400):
                part = body[off:off + 1400]
                s_bit = 0x80 if off == 0 else 0
                e_bit = 0x40 if off + 1400 >= len(body) else 0
                fu = bytes([(hdr & 0xE0) | 28, s_bit | e_bit | (hdr & 0x1F)]) + part
                frags.append((fu, last and e_bit != 0))
        for payload, marker in frags:
            out.append(struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | 96, seq & 0xFFFF,
                                   ts & 0xFFFFFFFF, ssrc) + payload)
            seq += 1
    return out, seq


SDP_JPEG = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
            b"m=video 0 RTP/AVP 26\r\na=rtpmap:26 JPEG/90000\r\na=control:v\r\n")

JPEGS = []


def jpeg_pictures():
    """A 2 s Motion-JPEG stream (standard Huffman tables, as RTP needs)."""
    es = subprocess.run(
        ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "2",
         "-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-huffman", "default", "-q:v", "5",
         "-f", "mjpeg", "-"], stdout=subprocess.PIPE, check=True).stdout
    return [b"\xff\xd8" + part for part in es.split(b"\xff\xd8") if part]


def rtp_jpeg_packets(jpeg, seq, ts, ssrc):
    """RTP packets of one baseline JPEG picture (RFC 2435, tables in band)."""
    tables, width, height, kind, scan = {}, 0, 0, 1, b""
    i = 2
    while i + 4 <= len(jpeg):
        marker = jpeg[i + 1]
        size = struct.unpack("!H", jpeg[i + 2:i + 4])[0]
        body = jpeg[i + 4:i + 2 + size]
        if marker == 0xDB:
            j = 0
            while j + 65 <= len(body):
                tables[body[j] & 0x0F] = body[j + 1:j + 65]
                j += 65
        elif marker == 0xC0:
            height, width = struct.unpack("!HH", body[1:5])
            kind = 1 if body[7] == 0x22 else 0
        elif marker == 0xDA:
            scan = jpeg[i + 2 + size:]
            if scan.endswith(b"\xff\xd9"):
                scan = scan[:-2]
            break
        i += 2 + size
    qt = b"".join(tables[k] for k in sorted(tables))
    out, off = [], 0
    while off < len(scan):
        part = scan[off:off + 1400]
        head = struct.pack("!BBHBBBB", 0, (off >> 16) & 0xFF, off & 0xFFFF, kind, 255,
                           width // 8, height // 8)
        if off == 0:
            head += struct.pack("!BBH", 0, 0, len(qt)) + qt
        marker = 0x80 if off + len(part) >= len(scan) else 0
        out.append(struct.pack("!BBHII", 0x80, marker | 26, seq & 0xFFFF, ts & 0xFFFFFFFF, ssrc)
                   + head + part)
        seq += 1
        off += len(part)
    return out, seq


def stream_video(send, stop, jpeg=False, first=0, started=None):
    """Sends pictures from the first'th at 25 a second until stop; started
    is set once the first 0.2 s are out."""
    seq, ts, k, t0 = 1000, 0, 0, time.time()
    while not stop.is_set():
        if jpeg:
            pkts, seq = rtp_jpeg_packets(JPEGS[(first + k) % len(JPEGS)], seq, ts, 0x4322)
        else:
            pkts, seq = rtp_packets(AUS[(first + k) % len(AUS)], seq, ts, 0x4321)
        for p in pkts:
            if not send(p, k):
                return
        k += 1
        ts += 3600
        if k == 5 and started is not None:
            started.set()
        delay = t0 + k / 25.0 - time.time()
        if delay > 0:
            time.sleep(delay)


def md5hex(text):
    return hashlib.md5(text.encode("latin1")).hexdigest()


def auth_params(value):
    """The name=value pairs of a Digest Authorization value."""
    out = {}
    for part in value.split(",") if value else []:
        if "=" in part:
            k, v = part.split("=", 1)
            out[k.strip().split(" ")[-1].lower()] = v.strip().strip('"')
    return out


NONCES = [0]


def new_nonce():
    NONCES[0] += 1
    return "n%08d%s" % (NONCES[0], os.urandom(4).hex())


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        self.stops = []
        self.jpeg = self.mid = False
        self.stale_sent = False
        if A.logins:
            with open(A.logins, "a") as f:
                f.write("CONNECT\n")
        try:
            self.serve()
        finally:
            for st in self.stops:
                st.set()

    def serve(self):
        s = self.request
        s.settimeout(10)
        buf = b""
        try:
            while True:
                while b"\r\n\r\n" not in buf:
                    d = s.recv(4096)
                    if not d:
                        return
                    buf += d
                head, buf = buf.split(b"\r\n\r\n", 1)
                self.last_head = head
                lines = head.split(b"\r\n")
                method = lines[0].split(b" ")[0]
                if method == b"DESCRIBE":
                    self.jpeg = b"mjpeg" in lines[0]
                    self.mid = b"mid" in lines[0]
                if A.requests:
                    with open(A.requests, "ab") as f:
                        f.write(method + b"\n")
                cseq = b"0"
                authz = None
                for l in lines[1:]:
                    if l.lower().startswith(b"cseq:"):
                        cseq = l.split(b":", 1)[1].strip()
                    if l.lower().startswith(b"authorization:"):
                        authz = l.split(b":", 1)[1].strip().decode("latin1")
                if A.mode.startswith("auth") and not self.login(method, cseq, authz):
                    continue
                self.answer(method, cseq)
        except (OSError, socket.timeout):
            return

    def login(self, method, cseq, authz):
        """Login modes: True when the request may be answered."""
        ok = False
        if authz and authz.lower().startswith("digest"):
            p = auth_params(authz[6:])
            ha1 = md5hex("admin:cam:right")
            ha2 = md5hex("%s:%s" % (method.decode(), p.get("uri", "")))
            ok = (p.get("username") == "admin" and p.get("realm") == "cam" and
                  p.get("response") == md5hex("%s:%s:%s" % (ha1, p.get("nonce", ""), ha2)))
            if A.logins:
                with open(A.logins, "a") as f:
                    f.write("LOGIN %s %s\n" % (p.get("nonce", "-"), "ok" if ok else "bad"))
        stale = b""
        if ok and A.mode == "auth-stale" and not self.stale_sent:
            self.stale_sent, ok, stale = True, False, b", stale=true"
        if ok:
            return True
        self.request.sendall(b"RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq +
                             b"\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"" +
                             new_nonce().encode() + b"\"" + stale + b"\r\n\r\n")
        return False

    def answer(self, method, cseq):
        s = self.request
        m = A.mode
        if method == b"GET" and m.startswith("http-"):
            if m == "http-slow":
                for b in b"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=x\r\n\r\n":
                    s.sendall(bytes([b]))
                    time.sleep(1)
            elif m == "http-endless":
                s.sendall(b"HTTP/1.1 200 OK\r\n")
                for i in range(3000):
                    s.sendall(b"X-Filler-%d: %s\r\n" % (i, b"y" * 40))
            else:
                s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 99999999999\r\n\r\n")
            s.settimeout(30)
            time.sleep(30)
        elif method == b"OPTIONS":
            public = b"OPTIONS, DESCRIBE, SETUP, PLAY" + (b", GET_PARAMETER" if A.get_parameter else b"")
            s.sendall(reply(200, cseq, b"Public: " + public + b"\r\n"))
        elif method == b"DESCRIBE":
            if m == "garbage":
                s.sendall(os.urandom(8192))
            elif m == "endless-header":
                s.sendall(b"RTSP/1.0 200 OK\r\nCSeq: " + cseq + b"\r\n")
                for i in range(3000):
                    s.sendall(b"X-Filler-%d: %s\r\n" % (i, b"y" * 40))
            elif m == "absurd-sdp":
                sdp = (b"v=0\r\nm=video 0 RTP/AVP " + b" ".join(b"%d" % i for i in range(96, 120))
                       + b"\r\na=" + b"z" * 5000 + b"\r\nm=audio x RTP/SAVP\r\nbroken line\r\n")
                s.sendall(reply(200, cseq, body=sdp))
            elif m == "bad-length":
                s.sendall(b"RTSP/1.0 200 OK\r\nCSeq: " + cseq + b"\r\nContent-Length: 999999999\r\n\r\n")
            elif m == "long-line":
                s.sendall(b"RTSP/1.0 200 OK\r\nCSeq: " + cseq + b"\r\nX-Long: " + b"y" * 9000 +
                          b"\r\n\r\n")
            elif m == "negative-length":
                s.sendall(b"RTSP/1.0 200 OK\r\nCSeq: " + cseq + b"\r\nContent-Length: -1\r\n\r\n")
            elif m == "long-challenge":
                s.sendall(b"RTSP/1.0 401 Unauthorized\r\nCSeq: " + cseq +
                          b"\r\nWWW-Authenticate: Digest realm=\"cam\", nonce=\"" + b"n" * 300 +
                          b"\"\r\n\r\n")
            elif m == "big-sdp":
                s.sendall(reply(200, cseq, body=SDP + b"".join(b"a=x-filler:%d\r\n" % i
                                                               for i in range(193))))
            elif m == "slow":
                for b in reply(200, cseq, body=SDP):
                    s.sendall(bytes([b]))
                    time.sleep(1)
            elif m == "request":
                s.sendall(b"ANNOUNCE rtsp://x RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            else:
                s.sendall(reply(200, cseq, body=SDP_JPEG if self.jpeg else SDP))
        elif method == b"SETUP" and m in ("udp-source", "udp-stray"):
            if b"client_port=" not in self.last_head:
                s.sendall(b"RTSP/1.0 461 Unsupported transport\r\nCSeq: " + cseq + b"\r\n\r\n")
                return
            head = self.last_head.decode("latin1")
            self.client_port = int(head.split("client_port=")[1].split("-")[0])
            src = b";source=127.0.0.2" if m == "udp-source" else b""
            s.sendall(reply(200, cseq, b"Session: 1234\r\nTransport: RTP/AVP;unicast;client_port=%d-%d"
                            b";server_port=50000-50001%s\r\n" % (self.client_port,
                                                                  self.client_port + 1, src)))
        elif method == b"PLAY" and m in ("udp-source", "udp-stray"):
            s.sendall(reply(200, cseq, b"Session: 1234\r\n"))
            u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            u.bind(("127.0.0.2", A.rtp_port))
            stop = threading.Event()
            dest = ("127.0.0.1", self.client_port)

            def send(p, k):
                u.sendto(p, dest)
                return True
            threading.Thread(target=stream_video, args=(send, stop), daemon=True).start()
            self.stops.append(stop)
            s.settimeout(None)  # a playing session may be quiet for long
        elif method == b"SETUP" and m == "tcp-early":
            s.sendall(reply(200, cseq, b"Session: 1234\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"))
        elif method == b"SETUP" and m == "udp-early":
            if b"client_port=" not in self.last_head:
                s.sendall(b"RTSP/1.0 461 Unsupported transport\r\nCSeq: " + cseq + b"\r\n\r\n")
                return
            head = self.last_head.decode("latin1")
            self.client_port = int(head.split("client_port=")[1].split("-")[0])
            s.sendall(reply(200, cseq, b"Session: 1234\r\nTransport: RTP/AVP;unicast;client_port=%d-%d"
                            b";server_port=50000-50001\r\n" % (self.client_port,
                                                                self.client_port + 1)))
        elif method == b"PLAY" and m in ("udp-early", "tcp-early"):
            stop, started = threading.Event(), threading.Event()
            self.stops.append(stop)
            lock = threading.Lock()  # the answer and the packets share the connection
            if m == "udp-early":
                u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                u.bind(("127.0.0.1", 0))
                dest = ("127.0.0.1", self.client_port)

                def send(p, k):
                    u.sendto(p, dest)
                    return True
            else:
                def send(p, k):
                    try:
                        with lock:
                            s.sendall(b"$\x00" + struct.pack("!H", len(p)) + p)
                        return True
                    except OSError:
                        return False
            args = (send, stop, self.jpeg, 25 if self.mid else 0, started)
            answer = reply(200, cseq, b"Session: 1234\r\n")
            if A.early == "after":
                with lock:
                    s.sendall(answer)
            t = threading.Thread(target=stream_video, args=args, daemon=True)
            t.start()
            if A.early == "before":
                started.wait(5)
            if A.early != "after":
                with lock:
                    s.sendall(answer)
            s.settimeout(None)  # a playing session may be quiet for long
        elif method == b"PLAY" and m == "big-frames":
            s.sendall(reply(200, cseq, b"Session: " + SESSION + b"\r\n"))
            stop = threading.Event()

            def send(p, k):
                try:
                    if k % 25 == 0 and p[1] & 0x80:
                        s.sendall(b"$\x01\xff\xff" + b"\x81\xc9" + b"\x00" * 65533)
                    s.sendall(b"$\x00" + struct.pack("!H", len(p)) + p)
                    return True
                except OSError:
                    return False
            threading.Thread(target=stream_video, args=(send, stop), daemon=True).start()
            self.stops.append(stop)
            s.settimeout(None)  # a playing session may be quiet for long
        elif method == b"TEARDOWN":
            s.sendall(reply(200, cseq))
            for st in self.stops:
                st.set()
        elif method == b"SETUP" and m == "udp-drop":
            if b"client_port=" not in self.last_head:
                s.sendall(b"RTSP/1.0 461 Unsupported transport\r\nCSeq: " + cseq + b"\r\n\r\n")
            else:
                s.sendall(reply(200, cseq, b"Session: 1234\r\nTransport: RTP/AVP;unicast;"
                                           b"client_port=1-2;server_port=40000-40001\r\n"))
        elif method == b"PLAY" and m == "udp-drop":
            s.sendall(reply(200, cseq, b"Session: 1234\r\n"))
            raise OSError("hang up")
        elif method == b"SETUP":
            s.sendall(reply(200, cseq, b"Session: " + SESSION + b"\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"))
        elif method == b"PLAY":
            s.sendall(reply(200, cseq, b"Session: 1234\r\n"))
            # An interleaved frame announcing 65535 bytes, then far fewer,
            # bad RTP headers, then the connection closes.
            s.sendall(b"$\x00\xff\xff" + b"\x80\x60" + os.urandom(100))
            s.sendall(b"$\x00\x00\x05" + b"\x40\x00\x00\x00\x00")
        else:
            s.sendall(reply(200, cseq))


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True


def main():
    global A
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--mode", default="garbage")
    p.add_argument("--session-timeout", type=int, default=0)
    p.add_argument("--get-parameter", action="store_true", help="Public lists GET_PARAMETER")
    p.add_argument("--requests", help="file that gets the method of every request")
    p.add_argument("--early", default="after", choices=["before", "with", "after"],
                   help="udp-early: when the RTP starts, against the PLAY answer")
    p.add_argument("--logins", help="file that gets every connection and login")
    p.add_argument("--rtp-port", type=int, default=0, help="UDP port the RTP leaves from")
    A = p.parse_args()
    global SESSION
    if A.session_timeout:
        SESSION = b"1234;timeout=%d" % A.session_timeout
    global AUS
    if A.mode in ("udp-source", "udp-stray", "big-frames", "udp-early", "tcp-early"):
        AUS = h264_access_units()
    global JPEGS
    if A.mode in ("udp-early", "tcp-early"):
        JPEGS = jpeg_pictures()
    signal.signal(signal.SIGTERM, lambda *x: os._exit(0))
    srv = Server(("127.0.0.1", A.port), Handler)
    print("READY %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()

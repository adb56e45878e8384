#!/usr/bin/python3
"""Motion-JPEG camera for the tests, on loopback, standard library only.

GET of any path answers multipart/x-mixed-replace with one JPEG per part,
cycling through the *.jpg files of --frames-dir at --fps.

  --auth basic|digest [--algorithm MD5|MD5-sess|SHA-256|SHA-256-sess]
         [--qop auth|none] [--basic-first] --user U --password P
  --tls-cert C --tls-key K      serve HTTPS
  --chunked                     HTTP/1.1 chunked body (else the body ends at the close)
  --no-part-length              parts without Content-Length
  --max-frames N                close the connection after N frames
  --mode NAME                   misbehave: garbage, endless-header, huge-part,
                                no-boundary, close-mid-part, single-jpeg, status-404,
                                tunnel, silent
  --host H                      listen address (127.0.0.1 or ::1)
Prints "READY <port>" when listening; SIGTERM stops it.
"""
import argparse
import base64
import glob
import hashlib
import os
import secrets
import signal
import socket
import socketserver
import ssl
import sys
import threading
import time


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--frames-dir", required=True)
    p.add_argument("--fps", type=float, default=10)
    p.add_argument("--auth", default="none")
    p.add_argument("--algorithm", default="")
    p.add_argument("--qop", default="auth")
    p.add_argument("--basic-first", action="store_true")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="secret")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--chunked", action="store_true")
    p.add_argument("--no-part-length", action="store_true")
    p.add_argument("--max-frames", type=int, default=0)
    p.add_argument("--mode", default="normal")
    p.add_argument("--log")
    return p.parse_args()


ARGS = parse_args()
FRAMES = [open(f, "rb").read() for f in sorted(glob.glob(os.path.join(ARGS.frames_dir, "*.jpg")))]
if not FRAMES:
    sys.exit("no frames")
NONCE = secrets.token_hex(16)
LOG = open(ARGS.log, "a", buffering=1) if ARGS.log else None


def log(text):
    if LOG:
        LOG.write(text + "\n")


def hash_hex(alg, text):
    h = hashlib.sha256 if alg.upper().startswith("SHA-256") else hashlib.md5
    return h(text.encode()).hexdigest()


def parse_params(text):
    out = {}
    for item in text.split(","):
        if "=" in item:
            k, v = item.split("=", 1)
            out[k.strip()] = v.strip().strip('"')
    return out


def authorized(headers):
    if ARGS.auth == "none":
        return True
    value = headers.get("authorization", "")
    if ARGS.auth == "basic":
        if not value.lower().startswith("basic "):
            return False
        try:
            return base64.b64decode(value[6:]).decode() == f"{ARGS.user}:{ARGS.password}"
        except Exception:
            return False
    if not value.lower().startswith("digest "):
        return False
    p = parse_params(value[7:])
    alg = ARGS.algorithm or "MD5"
    if p.get("username") != ARGS.user or p.get("nonce") != NONCE:
        return False
    ha1 = hash_hex(alg, f"{ARGS.user}:{p.get('realm')}:{ARGS.password}")
    if alg.lower().endswith("-sess"):
        ha1 = hash_hex(alg, f"{ha1}:{NONCE}:{p.get('cnonce')}")
    ha2 = hash_hex(alg, f"GET:{p.get('uri')}")
    if ARGS.qop == "auth":
        if p.get("qop") != "auth":
            return False
        expect = hash_hex(alg, f"{ha1}:{NONCE}:{p.get('nc')}:{p.get('cnonce')}:auth:{ha2}")
    else:
        expect = hash_hex(alg, f"{ha1}:{NONCE}:{ha2}")
    return p.get("response") == expect


def challenge_lines():
    lines = []
    digest = f'Digest realm="castkeep-test", nonce="{NONCE}"'
    if ARGS.qop == "auth":
        digest += ', qop="auth"'
    if ARGS.algorithm:
        digest += f", algorithm={ARGS.algorithm}"
    basic = 'Basic realm="castkeep-test"'
    if ARGS.auth == "basic":
        lines.append(basic)
    elif ARGS.basic_first:
        lines += [basic, digest]
    else:
        lines.append(digest)
    return "".join(f"WWW-Authenticate: {c}\r\n" for c in lines)


class Handler(socketserver.BaseRequestHandler):
    def send(self, data):
        if ARGS.chunked and self.chunking:
            data = b"%x\r\n" % len(data) + data + b"\r\n"
        self.request.sendall(data)

    def handle(self):
        self.chunking = False
        sock = self.request
        data = b""
        sock.settimeout(10)
        try:
            while b"\r\n\r\n" not in data:
                d = sock.recv(4096)
                if not d:
                    return
                data += d
        except Exception:
            return
        head = data.split(b"\r\n\r\n")[0].decode(errors="replace")
        lines = head.split("\r\n")
        headers = {}
        for line in lines[1:]:
            if ":" in line:
                k, v = line.split(":", 1)
                headers[k.strip().lower()] = v.strip()
        log(head.replace("\r\n", "\n"))
        try:
            self.answer(headers)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass

    def answer(self, headers):
        mode = ARGS.mode
        if mode == "silent":
            time.sleep(30)
            return
        if mode == "garbage":
            self.request.sendall(os.urandom(4096))
            time.sleep(1)
            return
        if mode == "endless-header":
            self.request.sendall(b"HTTP/1.1 200 OK\r\n")
            for i in range(2000):
                self.request.sendall(b"X-Filler-%d: %s\r\n" % (i, b"y" * 40))
            time.sleep(1)
            return
        host = headers.get("host", "")
        if host.count(":") > 1 and not host.startswith("["):
            # An IPv6 literal without brackets: a bad request, as nginx says.
            self.request.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        if not authorized(headers):
            self.request.sendall(b"HTTP/1.1 401 Unauthorized\r\n" + challenge_lines().encode()
                                 + b"Content-Length: 0\r\n\r\n")
            return
        if mode == "tunnel":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n"
                                 b"Cache-Control: no-store\r\n\r\n")
            time.sleep(1)
            return
        if mode == "single-jpeg":
            self.request.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n"
                                 % len(FRAMES[0]) + FRAMES[0])
            return
        status = b"404 Not Found" if mode == "status-404" else b"200 OK"
        hdr = b"HTTP/1.1 " + status + b"\r\nContent-Type: multipart/x-mixed-replace; boundary=--camboundary\r\n"
        hdr += b"Cache-Control: no-cache\r\n"
        if ARGS.chunked:
            hdr += b"Transfer-Encoding: chunked\r\n"
        self.request.sendall(hdr + b"\r\n")
        self.chunking = True
        n = 0
        start = time.monotonic()
        while True:
            frame = FRAMES[n % len(FRAMES)]
            if mode == "huge-part":
                # Over the 32 MiB a client may accept for one part.
                frame = b"\xff\xd8" + os.urandom((32 << 20) + 1)
            part = b"--camboundary\r\nContent-Type: image/jpeg\r\n"
            if mode == "no-boundary" and n > 0:
                part = b"Content-Type: image/jpeg\r\n"
            if not ARGS.no_part_length:
                part += b"Content-Length: %d\r\n" % len(frame)
            part += b"\r\n"
            if mode == "close-mid-part" and n == 5:
                self.send(part + frame[: len(frame) // 2])
                return
            self.send(part + frame + b"\r\n")
            log("SENT part %d bytes" % len(frame))
            n += 1
            if ARGS.max_frames and n >= ARGS.max_frames:
                if ARGS.chunked:
                    self.request.sendall(b"0\r\n\r\n")
                return
            delay = start + n / ARGS.fps - time.monotonic()
            if delay > 0:
                time.sleep(delay)


class Server(socketserver.ThreadingTCPServer):
    allow_reuse_address = True
    daemon_threads = True
    address_family = socket.AF_INET6 if ":" in ARGS.host else socket.AF_INET

    def get_request(self):
        sock, addr = super().get_request()
        if ARGS.tls_cert:
            ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            ctx.load_cert_chain(ARGS.tls_cert, ARGS.tls_key)
            sock.settimeout(5)
            try:
                sock = ctx.wrap_socket(sock, server_side=True)
            except (ssl.SSLError, OSError):
                sock.close()
                raise OSError("handshake failed")
        return sock, addr


def main():
    signal.signal(signal.SIGTERM, lambda *a: os._exit(0))
    srv = Server((ARGS.host, ARGS.port), Handler)
    print("READY %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()

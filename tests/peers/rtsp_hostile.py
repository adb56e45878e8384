#!/usr/bin/python3
"""A misbehaving RTSP server for the tests (standard library only).

  rtsp_hostile.py --mode garbage|endless-header|absurd-sdp|bad-length|huge-frame|request|udp-drop
Answers OPTIONS normally, then misbehaves at DESCRIBE (or at PLAY for
huge-frame; udp-drop refuses TCP, sets up UDP and hangs up after PLAY).
Prints "READY <port>"; SIGTERM stops it.
"""
import argparse
import os
import signal
import socket
import socketserver

A = None


def reply(code, cseq, extra=b"", body=b""):
    head = b"RTSP/1.0 %d OK\r\nCSeq: %s\r\n" % (code, cseq) + extra
    if body:
        head += b"Content-Type: application/sdp\r\nContent-Length: %d\r\n" % len(body)
    return head + b"\r\n" + body


SDP = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=x\r\nt=0 0\r\n"
       b"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\na=control:v\r\n")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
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
                cseq = b"0"
                for l in lines[1:]:
                    if l.lower().startswith(b"cseq:"):
                        cseq = l.split(b":", 1)[1].strip()
                self.answer(method, cseq)
        except (OSError, socket.timeout):
            return

    def answer(self, method, cseq):
        s = self.request
        m = A.mode
        if method == b"OPTIONS":
            s.sendall(reply(200, cseq, b"Public: OPTIONS, DESCRIBE, SETUP, PLAY\r\n"))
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
            elif m == "request":
                s.sendall(b"ANNOUNCE rtsp://x RTSP/1.0\r\nCSeq: 1\r\n\r\n")
            else:
                s.sendall(reply(200, cseq, body=SDP))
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
            s.sendall(reply(200, cseq, b"Session: 1234\r\nTransport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n"))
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
    A = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *x: os._exit(0))
    srv = Server(("127.0.0.1", A.port), Handler)
    print("READY %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()

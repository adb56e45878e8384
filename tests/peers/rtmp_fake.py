#!/usr/bin/python3
# A small RTMP server that misbehaves on purpose, one way per --mode:
#   silent     accepts and never answers (not even the handshake)
#   mute       plays (connect, createStream, play answered) then sends nothing
#   garbage    plays, then sends random bytes
#   chunksize  plays, then sets a chunk size of 0x7FFFFFFF and sends a tag
#   huge       plays, then announces a 16 MiB video message and stops half-way
#   badconfig  plays, then sends onMetaData and a truncated AVC configuration
#   close      plays, sends a configuration, then closes at once
# Serves every client that connects, each in its own thread. Prints
# "READY <port>". Debian: python3
import argparse
import os
import socket
import struct
import sys
import threading
import time


def amf_str(s):
    b = s.encode()
    return b"\x02" + struct.pack(">H", len(b)) + b


def amf_num(v):
    return b"\x00" + struct.pack(">d", v)


def amf_obj(pairs):
    out = b"\x03"
    for k, v in pairs:
        kb = k.encode()
        out += struct.pack(">H", len(kb)) + kb + v
    return out + b"\x00\x00\x09"


def message(csid, mtype, body, ts=0, sid=0, chunk=128):
    # type-0 header for the first chunk, type-3 headers for the rest
    out = bytes([csid]) + struct.pack(">I", ts)[1:] + struct.pack(">I", len(body))[1:] + \
        bytes([mtype]) + struct.pack("<I", sid)
    out += body[:chunk]
    rest = body[chunk:]
    while rest:
        out += bytes([0xC0 | csid]) + rest[:chunk]
        rest = rest[chunk:]
    return out


def recv_until(conn, buf, needle, secs=10):
    end = time.time() + secs
    while needle not in buf:
        if time.time() > end:
            return None
        d = conn.recv(65536)
        if not d:
            return None
        buf += d
    return buf[buf.index(needle) + len(needle):]


def play(conn):
    c0c1 = b""
    while len(c0c1) < 1537:
        d = conn.recv(1537 - len(c0c1))
        if not d:
            return False
        c0c1 += d
    s1 = struct.pack(">I", 0) + b"\x00" * 4 + os.urandom(1528)
    conn.sendall(b"\x03" + s1 + c0c1[1:])
    buf = b""
    buf = recv_until(conn, buf, b"connect")
    if buf is None:
        return False
    conn.sendall(message(3, 20, amf_str("_result") + amf_num(1) +
                         amf_obj([("fmsVer", amf_str("FMS/3,0,1,123"))]) +
                         amf_obj([("code", amf_str("NetConnection.Connect.Success"))])))
    buf = recv_until(conn, buf, b"createStream")
    if buf is None:
        return False
    conn.sendall(message(3, 20, amf_str("_result") + amf_num(2) + b"\x05" + amf_num(1)))
    buf = recv_until(conn, buf, b"play")
    if buf is None:
        return False
    conn.sendall(message(5, 20, amf_str("onStatus") + amf_num(0) + b"\x05" +
                         amf_obj([("level", amf_str("status")),
                                  ("code", amf_str("NetStream.Play.Start"))]), sid=1))
    return True


def serve(conn, mode):
    try:
        if mode == "silent":
            time.sleep(60)
            return
        if not play(conn):
            return
        meta = amf_str("onMetaData") + amf_obj([("videocodecid", amf_num(7)),
                                                 ("width", amf_num(640)),
                                                 ("height", amf_num(360))])
        if mode == "mute":
            time.sleep(60)
        elif mode == "garbage":
            for _ in range(200):
                conn.sendall(os.urandom(4096))
                time.sleep(0.01)
            time.sleep(60)
        elif mode == "chunksize":
            conn.sendall(message(2, 1, struct.pack(">I", 0x7FFFFFFF)))
            conn.sendall(message(6, 9, b"\x17\x01\x00\x00\x00" + b"\x00" * 64, sid=1))
            time.sleep(60)
        elif mode == "huge":
            conn.sendall(message(2, 1, struct.pack(">I", 4096)))  # chunk size 4096
            hdr = bytes([6]) + b"\x00\x00\x00" + b"\xff\xff\xff" + b"\x09" + struct.pack("<I", 1)
            conn.sendall(hdr + b"\x17\x01" + b"\x00" * 4094)
            for _ in range(2000):  # about half, then silence
                conn.sendall(b"\xc6" + b"\x00" * 4096)
            time.sleep(60)
        elif mode == "badconfig":
            conn.sendall(message(5, 18, meta, sid=1))
            # AVCDecoderConfigurationRecord claiming a 300-byte SPS it lacks
            rec = b"\x01\x42\xc0\x1e\xff\xe1\x01\x2c" + b"\x67" * 20
            conn.sendall(message(6, 9, b"\x17\x00\x00\x00\x00" + rec, sid=1))
            time.sleep(60)
        elif mode == "close":
            conn.sendall(message(5, 18, meta, sid=1))
    except OSError:
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mode", required=True)
    a = ap.parse_args()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", a.port))
    srv.listen(16)
    print("READY %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, a.mode), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

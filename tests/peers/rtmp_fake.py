#!/usr/bin/python3
# A small RTMP server that misbehaves on purpose, one way per --mode:
#   silent     accepts and never answers (not even the handshake)
#   mute       plays (connect, createStream, play answered) then sends nothing
#   garbage    plays, then sends random bytes
#   chunksize  plays, then sets a chunk size of 0x7FFFFFFF and sends a tag
#   huge       plays, then announces a 16 MiB video message and stops half-way
#   badconfig  plays, then sends onMetaData and a truncated AVC configuration
#   close      plays, sends a configuration, then closes at once
#   deep       answers connect with an object nested 100000 levels deep
#   hevc12     plays the H.265 Annex B file --file in real time, looped, as FLV
#              video tags with codec id 12
#   hvc1       the same in the enhanced-RTMP form (FourCC hvc1 in the tag header)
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


def play(conn, deep=False):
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
    if deep:
        levels = 100000
        nested = b"\x03" + b"\x00\x01a\x03" * levels + b"\x00\x00\x09" * (levels + 1)
        conn.sendall(message(2, 1, struct.pack(">I", 65536)))
        conn.sendall(message(3, 20, amf_str("_result") + amf_num(1) + nested, chunk=65536))
        time.sleep(60)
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


def hevc_units(path):
    data = open(path, "rb").read()
    starts = []
    i = 0
    while True:
        i = data.find(b"\x00\x00\x01", i)
        if i < 0:
            break
        starts.append(i + 3)
        i += 3
    units = []
    for k, st in enumerate(starts):
        end = starts[k + 1] - 3 if k + 1 < len(starts) else len(data)
        u = data[st:end]
        while u.endswith(b"\x00"):
            u = u[:-1]
        units.append(u)
    return units


def hevc_access_units(units):
    """(key, [units]) per picture: a picture starts at a parameter set, an
    SEI or AUD, or a slice whose first_slice_segment_in_pic_flag is set,
    when the one before already holds a slice."""
    aus, cur, has_slice = [], [], False
    for u in units:
        t = (u[0] >> 1) & 0x3F
        starts = (t >= 32 and t <= 40) or (t < 32 and u[2] & 0x80)
        if starts and has_slice:
            aus.append(cur)
            cur, has_slice = [], False
        cur.append(u)
        has_slice = has_slice or t < 32
    if cur:
        aus.append(cur)
    return [(any(16 <= ((u[0] >> 1) & 0x3F) <= 21 for u in au), au) for au in aus]


def hevc_record(units):
    sets = {}
    for u in units:
        t = (u[0] >> 1) & 0x3F
        if t in (32, 33, 34) and t not in sets:
            sets[t] = u
    rec = bytes([1]) + b"\x00" * 20 + bytes([0x0F, 3])
    for t in (32, 33, 34):
        rec += bytes([0x80 | t]) + struct.pack(">HH", 1, len(sets[t])) + sets[t]
    return rec


def send_hevc(conn, path, enhanced):
    units = hevc_units(path)
    aus = hevc_access_units(units)
    rec = hevc_record(units)
    codecid = amf_num(0x68766331) if enhanced else amf_num(12)
    meta = amf_str("onMetaData") + amf_obj([("videocodecid", codecid),
                                             ("framerate", amf_num(25))])
    conn.sendall(message(5, 18, meta, sid=1))
    conn.sendall(message(2, 1, struct.pack(">I", 4096)))
    hdr = b"\x90hvc1" if enhanced else b"\x1c\x00\x00\x00\x00"
    conn.sendall(message(6, 9, hdr + rec, sid=1, chunk=4096))
    t0 = time.time()
    n = 0
    while True:
        for key, au in aus:
            body = b"".join(struct.pack(">I", len(u)) + u for u in au)
            if enhanced:
                tag = bytes([0x80 | (0x10 if key else 0x20) | 3]) + b"hvc1"
            else:
                tag = bytes([(0x10 if key else 0x20) | 12, 1, 0, 0, 0])
            conn.sendall(message(6, 9, tag + body, ts=n * 40, sid=1, chunk=4096))
            n += 1
            delay = t0 + n * 0.04 - time.time()
            if delay > 0:
                time.sleep(delay)


def serve(conn, mode, path):
    try:
        if mode == "silent":
            time.sleep(60)
            return
        if not play(conn, mode == "deep"):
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
        elif mode in ("hevc12", "hvc1"):
            send_hevc(conn, path, mode == "hvc1")
    except OSError:
        pass
    finally:
        conn.close()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--mode", required=True)
    ap.add_argument("--file")
    a = ap.parse_args()
    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", a.port))
    srv.listen(16)
    print("READY %d" % srv.getsockname()[1], flush=True)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, a.mode, a.file), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())

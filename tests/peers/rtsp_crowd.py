#!/usr/bin/python3
"""Many RTSP clients joining one camera at the same moment, to check that a
test server holds them all before a benchmark or a test relies on it.

  rtsp_crowd.py URL [--clients N] [--seconds S]

Every client connects, asks DESCRIBE, sets up every medium interleaved over
its connection and sends PLAY, all released together by one barrier; each
then counts the RTP packets it receives for S seconds. Prints one line
"client I: STATUS PACKETS" each and a last line "joined J of N, least P,
most Q packets"; exits 1 when a client failed to join or got fewer than
half the packets of the client that got most.
"""
import argparse
import re
import socket
import sys
import threading
import time


def fill(sock, buf):
    data = sock.recv(65536)
    if not data:
        raise ConnectionError("closed")
    buf[0] += data


def request(sock, buf, method, url, cseq, extra=""):
    sock.sendall(f"{method} {url} RTSP/1.0\r\nCSeq: {cseq}\r\n{extra}"
                 "User-Agent: rtsp_crowd\r\n\r\n".encode())
    while True:
        b = buf[0]
        if b[:1] == b"$":
            # Interleaved data may come before the answer to PLAY: skip it.
            if len(b) < 4 or len(b) < 4 + int.from_bytes(b[2:4], "big"):
                fill(sock, buf)
                continue
            buf[0] = b[4 + int.from_bytes(b[2:4], "big"):]
            continue
        if b and not b"RTSP/1.0".startswith(b[:8]) and not b.startswith(b"RTSP/1.0"):
            raise ConnectionError(f"unexpected bytes {b[:16]!r}")
        if b"\r\n\r\n" not in b:
            fill(sock, buf)
            continue
        break
    head, _, rest = buf[0].partition(b"\r\n\r\n")
    text = head.decode(errors="replace")
    m = re.search(r"(?im)^content-length:\s*(\d+)", text)
    length = int(m.group(1)) if m else 0
    while len(rest) < length:
        data = sock.recv(65536)
        if not data:
            raise ConnectionError("closed")
        rest += data
    body, buf[0] = rest[:length].decode(errors="replace"), rest[length:]
    status = int(text.split()[1])
    return status, text, body


def client(url, barrier, seconds, result, i, teardown):
    host, port = re.match(r"rtsp://([^/:]+):(\d+)", url).groups()
    buf = [b""]
    stage = ["connect"]
    try:
        barrier.wait()
        sock = socket.create_connection((host, int(port)), timeout=10)
        stage[0] = "DESCRIBE"
        status, _, sdp = request(sock, buf, "DESCRIBE", url, 1, "Accept: application/sdp\r\n")
        if status != 200:
            result[i] = (f"DESCRIBE {status}", 0)
            return
        controls = re.findall(r"(?m)^a=control:(\S+)", sdp.split("m=", 1)[1]) if "m=" in sdp else []
        session = ""
        for n, ctl in enumerate(controls):
            target = ctl if ctl.startswith("rtsp://") else url.rstrip("/") + "/" + ctl
            stage[0] = "SETUP"
            status, head, _ = request(sock, buf, "SETUP", target, 2 + n,
                                      f"Transport: RTP/AVP/TCP;unicast;interleaved={2 * n}-{2 * n + 1}\r\n"
                                      + (f"Session: {session}\r\n" if session else ""))
            if status != 200:
                result[i] = (f"SETUP {status}", 0)
                return
            session = re.search(r"(?im)^session:\s*([^;\r\n]+)", head).group(1).strip()
        stage[0] = "PLAY"
        status, _, _ = request(sock, buf, "PLAY", url, 10, f"Session: {session}\r\nRange: npt=0-\r\n")
        if status != 200:
            result[i] = (f"PLAY {status}", 0)
            return
        stage[0] = "media"
        packets = 0
        data = buf[0]
        end = time.monotonic() + seconds
        sock.settimeout(0.5)
        while time.monotonic() < end:
            while len(data) >= 4 and data[:1] == b"$":
                n = 4 + int.from_bytes(data[2:4], "big")
                if len(data) < n:
                    break
                packets += 1
                data = data[n:]
            if data[:1] not in (b"", b"$"):
                # An RTSP message from the server (none is asked for): skip to
                # the next interleaved frame.
                cut = data.find(b"$")
                data = data[cut:] if cut >= 0 else b""
            try:
                chunk = sock.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                break
            data += chunk
        result[i] = ("ok", packets)
        if teardown:
            sock.settimeout(2)
            sock.sendall(f"TEARDOWN {url} RTSP/1.0\r\nCSeq: 11\r\nSession: {session}\r\n\r\n".encode())
        sock.close()
    except Exception as e:  # noqa: BLE001 - reported per client
        result[i] = (f"error {e} after {stage[0]}", 0)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("url")
    p.add_argument("--clients", type=int, default=64)
    p.add_argument("--seconds", type=float, default=5)
    p.add_argument("--teardown", action="store_true",
                   help="end each session with TEARDOWN (else the connection just closes)")
    a = p.parse_args()
    result = [("not run", 0)] * a.clients
    barrier = threading.Barrier(a.clients)
    threads = [threading.Thread(target=client, args=(a.url, barrier, a.seconds, result, i, a.teardown))
               for i in range(a.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    joined = [r for r in result if r[0] == "ok"]
    counts = [r[1] for r in joined]
    for i, (status, packets) in enumerate(result):
        print(f"client {i}: {status} {packets}")
    least, most = (min(counts), max(counts)) if counts else (0, 0)
    print(f"joined {len(joined)} of {a.clients}, least {least}, most {most} packets")
    ok = len(joined) == a.clients and most > 0 and least * 2 >= most
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""An SRT sender on loopback whose MPEG-TS is reworked on its way out, as
broadcast gateways and remuxers send it: ffmpeg encodes a live stream to a
pipe, this script rewrites its packets and hands them to srt-live-transmit,
which serves SRT callers one after another (callers join mid-stream).

  --descriptors N   N bytes of descriptors in the video stream's entry of
                    the PMT (the section then spans several packets)
  --extra-streams N N more elementary streams listed in the PMT (private
                    data, never sent)
  --pts-jump S      presentation and decoding times (and the PCR) jump by S
                    seconds (may be negative) --jump-at seconds after the
                    start, then every --jump-every seconds (0: once)
  --bad-crc         the PMT's CRC-32 is wrong (no reader takes it)
  --pts-every N     only every Nth picture's PES carries a time (the standard
                    asks for one at least every 0.7 s): the times seen jump
                    by N pictures
  --video h264|none --audio aac|mp2|none
  --copy FILE       the first --copy-seconds seconds of what is sent, for
                    ffprobe to read

Prints "READY <port>" once callers can connect; SIGTERM stops it all.
"""
import argparse
import ctypes
import os
import signal
import socket
import subprocess
import sys
import time

TS = 188
CRC_TABLE = []
for i in range(256):
    c = i << 24
    for _ in range(8):
        c = ((c << 1) ^ 0x04C11DB7) if c & 0x80000000 else (c << 1)
    CRC_TABLE.append(c & 0xFFFFFFFF)


def crc32(data):
    crc = 0xFFFFFFFF
    for b in data:
        crc = ((crc << 8) & 0xFFFFFFFF) ^ CRC_TABLE[((crc >> 24) ^ b) & 0xFF]
    return crc


def die_with_parent():
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def udp_bound(port):
    for name in ("/proc/net/udp", "/proc/net/udp6"):
        try:
            with open(name) as f:
                for line in f.readlines()[1:]:
                    if int(line.split()[1].rsplit(":", 1)[1], 16) == port:
                        return True
        except OSError:
            pass
    return False


def section_packets(pid, section, cc):
    """A whole section on pid from continuity counter cc: (packets, next cc)."""
    out = []
    data = bytes([0]) + section  # pointer field
    first = True
    while data:
        part, data = data[:184], data[184:]
        hdr = bytes([0x47, (0x40 if first else 0) | (pid >> 8), pid & 0xFF, 0x10 | cc])
        out.append(hdr + part + b"\xff" * (184 - len(part)))
        cc = (cc + 1) & 0x0F
        first = False
    return out, cc


def long_pmt(section, descriptors, extra, bad_crc=False):
    """The PMT section with descriptors added to its first video entry and
    extra stream entries; its CRC made anew."""
    sl = ((section[1] & 0x0F) << 8) | section[2]
    body = section[3:3 + sl - 4]
    pil = ((body[7] & 0x0F) << 8) | body[8]
    head, entries = body[:9 + pil], body[9 + pil:]
    out = b""
    added = False
    while len(entries) >= 5:
        st = entries[0]
        es = ((entries[3] & 0x0F) << 8) | entries[4]
        info = entries[5:5 + es]
        if not added and st in (0x1B, 0x24, 0x10, 0x02) and descriptors > 0:
            more = b""
            left = descriptors
            tag = 0x80
            while left > 0:
                n = min(left - 2, 255) if left > 2 else 0
                if left - 2 - n == 1:  # a descriptor is at least 2 bytes
                    n -= 1
                more += bytes([tag, n]) + bytes((tag + k) & 0xFF for k in range(n))
                left -= 2 + n
                tag += 1
            info += more
            added = True
        out += bytes([st, entries[1], entries[2], 0xF0 | (len(info) >> 8), len(info) & 0xFF]) + info
        entries = entries[5 + es:]
    for k in range(extra):
        pid = 0x200 + k
        out += bytes([0x06, 0xE0 | (pid >> 8), pid & 0xFF, 0xF0, 0x00])
    body = head + out
    sl = len(body) + 4
    if sl > 1021:
        raise SystemExit(f"PMT section of {sl} bytes: at most 1021")
    sec = bytes([0x02, 0xB0 | (sl >> 8), sl & 0xFF]) + body
    crc = crc32(sec) ^ (1 if bad_crc else 0)
    return sec + crc.to_bytes(4, "big")


def shift_stamp(b, at, off):
    prefix = b[at] & 0xF0
    t = ((b[at] >> 1) & 0x07) << 30 | b[at + 1] << 22 | (b[at + 2] >> 1) << 15 | b[at + 3] << 7 | b[at + 4] >> 1
    t = (t + off) % (1 << 33)
    b[at] = prefix | ((t >> 29) & 0x0E) | 1
    b[at + 1] = (t >> 22) & 0xFF
    b[at + 2] = ((t >> 14) & 0xFE) | 1
    b[at + 3] = (t >> 7) & 0xFF
    b[at + 4] = ((t << 1) & 0xFE) | 1


def shift_packet(p, off):
    """Moves the PCR and the PES stamps of one packet (bytearray) by off."""
    afc = (p[3] >> 4) & 3
    pos = 4
    if afc & 2:
        afl = p[4]
        if afl > 0 and p[5] & 0x10 and afl >= 7:  # PCR
            base = p[6] << 25 | p[7] << 17 | p[8] << 9 | p[9] << 1 | p[10] >> 7
            base = (base + off) % (1 << 33)
            p[6] = (base >> 25) & 0xFF
            p[7] = (base >> 17) & 0xFF
            p[8] = (base >> 9) & 0xFF
            p[9] = (base >> 1) & 0xFF
            p[10] = ((base & 1) << 7) | (p[10] & 0x7F)
        pos = 5 + afl
    if not (p[1] & 0x40) or not (afc & 1) or pos + 14 > TS:
        return
    if p[pos:pos + 3] != b"\x00\x00\x01" or p[pos + 3] < 0xBD:
        return
    flags = p[pos + 7] >> 6
    if flags & 2:
        shift_stamp(p, pos + 9, off)
    if flags == 3 and pos + 19 <= TS:
        shift_stamp(p, pos + 14, off)


def drop_stamps(p):
    """Takes the times out of the PES header that begins in packet p
    (bytearray): its PTS_DTS_flags cleared, their bytes made stuffing."""
    afc = (p[3] >> 4) & 3
    pos = 5 + p[4] if afc & 2 else 4
    if pos + 9 > TS or p[pos:pos + 3] != b"\x00\x00\x01":
        return
    hdl = p[pos + 8]
    p[pos + 7] &= 0x3F
    end = min(pos + 9 + hdl, TS)
    p[pos + 9:end] = b"\xff" * (end - pos - 9)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--udp-port", type=int, default=0, help="the relay's UDP input (default port + 1)")
    p.add_argument("--video", choices=["h264", "none"], default="h264")
    p.add_argument("--audio", choices=["aac", "mp2", "none"], default="aac")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--gop", type=int, default=25)
    p.add_argument("--descriptors", type=int, default=0)
    p.add_argument("--extra-streams", type=int, default=0)
    p.add_argument("--bad-crc", action="store_true")
    p.add_argument("--pts-every", type=int, default=1)
    p.add_argument("--pts-jump", type=float, default=0)
    p.add_argument("--jump-at", type=float, default=4)
    p.add_argument("--jump-every", type=float, default=0)
    p.add_argument("--jump-pids", default="all", help="all, or the PIDs whose stamps jump (e.g. 256)")
    p.add_argument("--copy")
    p.add_argument("--copy-seconds", type=float, default=3)
    a = p.parse_args()

    udp = a.udp_port or a.port + 1
    slt = subprocess.Popen(["srt-live-transmit", "-q", f"udp://127.0.0.1:{udp}",
                            f"srt://127.0.0.1:{a.port}?mode=listener&latency=120"],
                           preexec_fn=die_with_parent)
    cmd = ["ffmpeg", "-nostdin", "-v", "error", "-re"]
    if a.video != "none":
        cmd += ["-f", "lavfi", "-i", f"testsrc2=size=320x240:rate={a.fps}"]
    if a.audio != "none":
        cmd += ["-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=48000"]
    if a.video != "none":
        cmd += ["-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-pix_fmt", "yuv420p",
                "-bf", "0", "-sc_threshold", "0", "-g", str(a.gop), "-keyint_min", str(a.gop)]
    if a.audio == "aac":
        cmd += ["-c:a", "aac", "-b:a", "64k", "-ac", "1"]
    elif a.audio == "mp2":
        cmd += ["-c:a", "mp2", "-b:a", "128k", "-ac", "1"]
    cmd += ["-flush_packets", "1", "-f", "mpegts", "pipe:1"]
    enc = subprocess.Popen(cmd, stdout=subprocess.PIPE, preexec_fn=die_with_parent)
    children = [slt, enc]

    def stop(*_):
        for c in children:
            if c.poll() is None:
                c.terminate()
        for c in children:
            try:
                c.wait(5)
            except subprocess.TimeoutExpired:
                c.kill()
        os._exit(0)

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    for _ in range(200):
        if udp_bound(a.port) or slt.poll() is not None:
            break
        time.sleep(0.05)
    if not udp_bound(a.port):
        print("relay did not start", file=sys.stderr)
        stop()
    print(f"READY {a.port}", flush=True)

    out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    copy = open(a.copy, "wb") if a.copy else None
    pmt_pid = -1
    pmt_cc = 0
    offset = 0
    start = time.monotonic()
    next_jump = start + a.jump_at if a.pts_jump else None
    pending = b""
    pictures = 0
    video_pid = 0x100  # ffmpeg's first elementary stream
    src = enc.stdout
    buf = b""
    while True:
        chunk = src.read1(65536) if hasattr(src, "read1") else os.read(src.fileno(), 65536)
        if not chunk:
            break
        buf += chunk
        now = time.monotonic()
        if next_jump is not None and now >= next_jump:
            offset += int(a.pts_jump * 90000)
            next_jump = now + a.jump_every if a.jump_every > 0 else None
        while len(buf) >= TS:
            if buf[0] != 0x47:
                buf = buf[1:]
                continue
            pkt, buf = bytearray(buf[:TS]), buf[TS:]
            pid = ((pkt[1] & 0x1F) << 8) | pkt[2]
            outs = [bytes(pkt)]
            if pid == 0 and pkt[1] & 0x40:
                s = 5 + pkt[4]
                pmt_pid = ((pkt[s + 10] & 0x1F) << 8) | pkt[s + 11]
            elif pid == pmt_pid:
                if not pkt[1] & 0x40:
                    continue  # ffmpeg's PMT fits one packet
                s = 5 + pkt[4]
                sl = ((pkt[s + 1] & 0x0F) << 8) | pkt[s + 2]
                sec = long_pmt(bytes(pkt[s:s + 3 + sl]), a.descriptors, a.extra_streams, a.bad_crc)
                outs, pmt_cc = section_packets(pmt_pid, sec, pmt_cc)
            else:
                if offset and (a.jump_pids == "all" or str(pid) in a.jump_pids.split(",")):
                    shift_packet(pkt, offset)
                if pid == video_pid and pkt[1] & 0x40 and a.video != "none":
                    if pictures % a.pts_every != 0:
                        drop_stamps(pkt)
                    pictures += 1
                outs = [bytes(pkt)]
            for o in outs:
                pending += o
                if len(pending) == 7 * TS:
                    out.sendto(pending, ("127.0.0.1", udp))
                    if copy is not None:
                        copy.write(pending)
                        if now - start > a.copy_seconds:
                            copy.close()
                            copy = None
                    pending = b""
    stop()


if __name__ == "__main__":
    main()

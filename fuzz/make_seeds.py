#!/usr/bin/python3
"""Builds the fuzz targets' seed corpora from real data: encoder output
of the test fixtures (tests/make_fixtures.sh), answers shaped as the test
cameras send them, and a short recording cut off as a crash leaves it.

  make_seeds.py FIXTURES_DIR AVI_RECORDING OUT_DIR
"""
import os
import struct
import subprocess
import sys
import tempfile

FIX, AVI, OUT = sys.argv[1:4]


def put(target, name, data):
    d = os.path.join(OUT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def units(es):
    """NAL units of an Annex B stream, without start codes."""
    return [u.rstrip(b"\x00") for u in es.split(b"\x00\x00\x01")[1:]]


def rtp(seq, ts, payload, marker, pt=96, ssrc=0x1234):
    return struct.pack("!BBHII", 0x80, (0x80 if marker else 0) | pt, seq & 0xFFFF, ts, ssrc) + payload


def packets(kind, setup, pkts):
    b = bytes([kind]) + setup
    for p in pkts:
        b += struct.pack("!H", len(p)) + p
    return b


def h264_packets(us, limit=1200):
    """RFC 6184: single units and FU-A, a picture per timestamp."""
    pkts, seq, ts = [], 0, 0
    for u in us:
        t = u[0] & 0x1F
        last = t in (1, 5)
        if len(u) <= limit:
            pkts.append(rtp(seq, ts, u, last)); seq += 1
        else:
            body, first = u[1:], True
            while body:
                part, body = body[:limit], body[limit:]
                fu = bytes([(u[0] & 0xE0) | 28, (0x80 if first else 0) | (0x40 if not body else 0) | t])
                pkts.append(rtp(seq, ts, fu + part, last and not body)); seq += 1
                first = False
        if last:
            ts += 3600
    return pkts


es = open(os.path.join(FIX, "h264_360.264"), "rb").read()
us = units(es)[:6]
put("fuzz_rtp", "h264", packets(0, b"", h264_packets(us)[:40]))
h265 = units(open(os.path.join(FIX, "h265_360.265"), "rb").read())[:5]
pk = []
for n, u in enumerate(h265):
    pk.append(rtp(n, 0, u[:1200], n == len(h265) - 1))
put("fuzz_rtp", "h265", packets(1, b"\x00", pk))
m4v = open(os.path.join(FIX, "mpeg4_360.m4v"), "rb").read()[:6000]
put("fuzz_rtp", "mpeg4", packets(2, b"\x00", [rtp(i, 0, m4v[i * 1400:(i + 1) * 1400], i == 4) for i in range(5)]))
jpg = open(os.path.join(FIX, "jpeg_std.jpg"), "rb").read()
# RFC 2435: type 1, Q 255 with in-band tables, 320x240
scan = jpg[jpg.find(b"\xff\xda"):]
scan = scan[2 + struct.unpack("!H", scan[2:4])[0]:]
qt = b"\x00\x00\x00\x80" + bytes(range(1, 129))
pk = []
off = 0
while off < len(scan):
    part = scan[off:off + 1000]
    hdr = struct.pack("!BBBB", 0, off >> 16, (off >> 8) & 0xFF, off & 0xFF) + bytes([1, 255, 40, 30])
    pk.append(rtp(len(pk), 0, hdr + (qt if off == 0 else b"") + part, off + 1000 >= len(scan), pt=26))
    off += 1000
put("fuzz_rtp", "jpeg", packets(3, struct.pack("!HH", 320, 240), pk))
adts = open(os.path.join(FIX, "aac_44k_stereo.aac"), "rb").read()
pk, pos = [], 0
for n in range(6):
    flen = ((adts[pos + 3] & 3) << 11) | (adts[pos + 4] << 3) | (adts[pos + 5] >> 5)
    raw = adts[pos + 7:pos + flen]
    pos += flen
    pk.append(rtp(n, n * 1024, struct.pack("!HH", 16, len(raw) << 3) + raw, True, pt=97))
put("fuzz_rtp", "aac", packets(4, bytes([13, 3, 3]), pk))
# RFC 6416 with cpresent=0: StreamMuxConfig 40002410 (AAC-LC 48 kHz mono),
# each payload a PayloadLengthInfo and one raw frame.
pk, pos = [], 0
for n in range(6):
    flen = ((adts[pos + 3] & 3) << 11) | (adts[pos + 4] << 3) | (adts[pos + 5] >> 5)
    raw = adts[pos + 7:pos + flen]
    pos += flen
    pli = b"\xff" * (len(raw) // 255) + bytes([len(raw) % 255])
    pk.append(rtp(n, n * 1024, pli + raw, True, pt=98))
put("fuzz_rtp", "latm", packets(5, b"\x04\x40\x00\x24\x10", pk))
g711 = open(os.path.join(FIX, "g711a.raw"), "rb").read()
put("fuzz_rtp", "pcma", packets(6, b"\x00", [rtp(n, n * 160, g711[n * 160:(n + 1) * 160], n == 0, pt=8) for n in range(5)]))

put("fuzz_video", "h264", b"\x00" + es[:3000])
put("fuzz_video", "h265", b"\x01" + open(os.path.join(FIX, "h265_360.265"), "rb").read()[:3000])
put("fuzz_video", "h264_sps", b"\x00" + b"\x00\x00\x00\x01" + us[0])

sdp = (b"v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=Session\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
       b"a=control:*\r\na=range:npt=0-\r\n"
       b"m=video 0 RTP/AVP 96\r\na=rtpmap:96 H264/90000\r\n"
       b"a=fmtp:96 packetization-mode=1;profile-level-id=42c01e;sprop-parameter-sets=Z0LAHtkBQfsBEAAAAwAQAAADAyjxYuSA,aMuMsg==\r\n"
       b"a=control:stream=0\r\na=framerate:25\r\na=x-dimensions:320,240\r\n"
       b"m=audio 0 RTP/AVP 97\r\na=rtpmap:97 MPEG4-GENERIC/48000/1\r\n"
       b"a=fmtp:97 streamtype=5;profile-level-id=2;mode=AAC-hbr;config=1188;sizelength=13;indexlength=3;indexdeltalength=3\r\n"
       b"a=control:stream=1\r\n")
put("fuzz_rtsp", "describe", b"RTSP/1.0 200 OK\r\nCSeq: 2\r\nContent-Type: application/sdp\r\n"
    b"Content-Base: rtsp://127.0.0.1:8554/cam/\r\nContent-Length: %d\r\n\r\n" % len(sdp) + sdp)
put("fuzz_rtsp", "setup", b"RTSP/1.0 200 OK\r\nCSeq: 3\r\nTransport: RTP/AVP;unicast;client_port=40000-40001;"
    b"server_port=50000-50001;source=127.0.0.2;ssrc=1A2B3C4D\r\nSession: 12345678;timeout=60\r\n\r\n")
put("fuzz_rtsp", "options", b"RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: OPTIONS, DESCRIBE, SETUP, PLAY, GET_PARAMETER\r\n\r\n")
put("fuzz_rtsp", "url", b"rtsp://admin:Se?cret9@192.0.2.1:554/stream1")

chal = (b'HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm="cam", qop="auth", '
        b'nonce="0a4f113b", opaque="5ccc069c", algorithm=SHA-256\r\nWWW-Authenticate: Basic realm="cam"\r\n'
        b"Content-Length: 0\r\n\r\n")
put("fuzz_http", "digest", b"\x01\x00" + chal)
put("fuzz_http", "tunnel", b"\x00\x40HTTP/1.0 200 OK\r\nContent-Type: application/x-rtsp-tunnelled\r\n\r\n")
put("fuzz_http", "chunked", b"\x00\x10HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n")

part = jpg[:4000]
mj = (b"HTTP/1.1 200 OK\r\nContent-Type: multipart/x-mixed-replace; boundary=frame\r\n\r\n"
      b"--frame\r\nContent-Type: image/jpeg\r\nContent-Length: %d\r\n\r\n" % len(jpg) + jpg +
      b"\r\n--frame\r\nContent-Type: image/jpeg\r\n\r\n" + jpg + b"\r\n--frame\r\n")
put("fuzz_mjpeg", "plain", b"\x05\x00\x00" + mj)
body = mj[mj.find(b"\r\n\r\n") + 4:]
ch = b"".join(b"%x\r\n" % len(body[i:i + 700]) + body[i:i + 700] + b"\r\n" for i in range(0, len(body), 700))
put("fuzz_mjpeg", "chunked", b"\x02\x00\x00HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n"
    b"Content-Type: multipart/x-mixed-replace;boundary=frame\r\n\r\n" + ch + b"0\r\n\r\n")
put("fuzz_mjpeg", "digest", b"\x00\x80\x01" + chal)

put("fuzz_config", "sample", open(os.path.join(os.path.dirname(__file__), "..", "scripts", "demo.cfg"), "rb").read())
put("fuzz_config", "two", b"<?xml version=\"1.0\"?><config><log_enable>1</log_enable><log_level>2</log_level>"
    b"<castkeep><url>rtsp://192.0.2.10/s</url><user>admin</user><pass>secret</pass><savepath>/tmp</savepath>"
    b"<filefmt>mp4</filefmt><recordtime>600</recordtime><fragment>1</fragment><fragment_duration>2000"
    b"</fragment_duration></castkeep><castkeep><url>http://192.0.2.11/v.mjpg</url><recordsize>512000"
    b"</recordsize></castkeep></config>")

put("fuzz_avi", "cut", open(AVI, "rb").read())

# An H.264 and AAC stream as an encoder sends it over SRT (MPEG-TS) and
# over RTMP (FLV tags).
tmp = tempfile.mkdtemp()
src = ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=25",
       "-f", "lavfi", "-i", "sine=frequency=1000:sample_rate=44100", "-t", "0.5",
       "-c:v", "libx264", "-preset", "ultrafast", "-bf", "0", "-pix_fmt", "yuv420p",
       "-c:a", "aac", "-b:a", "32k", "-ac", "1"]
subprocess.run(src + ["-f", "mpegts", os.path.join(tmp, "a.ts")], check=True)
put("fuzz_ts", "h264_aac", b"\x05\x24" + open(os.path.join(tmp, "a.ts"), "rb").read())
subprocess.run(src + ["-f", "flv", os.path.join(tmp, "a.flv")], check=True)
flv = open(os.path.join(tmp, "a.flv"), "rb").read()
pos, seen = 13, {}
while pos + 11 <= len(flv):
    kind = flv[pos]
    size = int.from_bytes(flv[pos + 1:pos + 4], "big")
    body = flv[pos + 11:pos + 11 + size]
    pos += 11 + size + 4
    n = seen.get(kind, 0)
    if n < 2:
        name = {8: "audio", 9: "video", 18: "meta"}.get(kind, "tag")
        put("fuzz_flv", "%s%d" % (name, n), bytes([{9: 0, 8: 1}.get(kind, 2)]) + body[:4000])
    seen[kind] = n + 1

# A fragmented MP4 recording as the MP4 writer leaves it before its finish:
# an empty moov, then a moof and mdat for every few pictures.
subprocess.run(src + ["-movflags", "empty_moov+default_base_moof+frag_keyframe+skip_trailer",
                      "-frag_duration", "200000", "-brand", "mp42", "-f", "mp4",
                      os.path.join(tmp, "a.mp4")], check=True)
put("fuzz_mp4", "fragmented", open(os.path.join(tmp, "a.mp4"), "rb").read())

#!/usr/bin/python3
"""RTSP camera for the tests, on loopback: GStreamer's RTSP server through
Debian's python3-gi (run with /usr/bin/python3).

  rtsp_server.py --video h264|h265|mjpeg|none --audio aac|aac-latm|pcma|pcmu|g722|g726|opus|none
                 [--auth basic|digest --user U --password P] [--protocols all|tcp|udp]
                 [--port N] [--config-interval -1|0] [--no-sdp-sets] [--stats FILE] [--eos-after S]
                 [--udp-ports MIN-MAX]
  rtsp_server.py --file clip.mp4 [--port N]   (a recording, shared by every client)
Prints "READY <port>" once listening (and with --file "IDLE" each time
the shared stream has stopped with its last client); SIGTERM stops it.

It holds 16 clients joining together (tests/peers/rtsp_crowd_check.sh
checks it); a test or benchmark with more starts one server per 16. With
32 at once GStreamer 1.22's server now and then leaves a client without
its PLAY answer; with 64 it lets many time out in SETUP or PLAY, stalls
the shared stream for the next clients, and has crashed in
gst_rtsp_connection_close when they all leave at once.
"""
import argparse
import os
import signal
import sys

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstRtsp", "1.0")
gi.require_version("GstRtspServer", "1.0")
from gi.repository import Gio, GLib, Gst, GstRtsp, GstRtspServer  # noqa: E402

VIDEO = {
    "h264": "x264enc tune=zerolatency sliced-threads=false speed-preset=ultrafast bframes=0 key-int-max={gop} aud={aud} "
            "! video/x-h264,profile=baseline ! h264parse ! rtph264pay name=pay0 pt=96 config-interval={ci}",
    "h265": "x265enc tune=zerolatency speed-preset=ultrafast key-int-max={gop} "
            "option-string=scenecut=0:bframes=0:repeat-headers=1 ! h265parse "
            "! rtph265pay name=pay0 pt=96 config-interval={ci}",
    "mjpeg": "jpegenc quality=80 ! rtpjpegpay name=pay0 pt=26",
    "mpeg4": "avenc_mpeg4 name=venc bitrate=800000 gop-size={gop} max-bframes=0 ! mpeg4videoparse "
             "! rtpmp4vpay name=pay0 pt=96 config-interval={ci} max-ptime=1",
}


def stamp_mpeg4(factory, media):
    """avenc_mpeg4 of Debian 12 leaves its output without timestamps: give
    every output frame the running time of its input frame (one in, one out
    without B-frames), mapped through the encoder's output segment."""
    enc = media.get_element().get_by_name("venc")
    if enc is None:
        return
    pending = []
    segs = {}

    def sink_probe(pad, info):
        if info.type & Gst.PadProbeType.BUFFER:
            pts = info.get_buffer().pts
            if "in" in segs:
                pts = segs["in"].to_running_time(Gst.Format.TIME, pts)
            pending.append(pts)
        else:
            ev = info.get_event()
            if ev.type == Gst.EventType.SEGMENT:
                segs["in"] = ev.parse_segment()
            elif ev.type == Gst.EventType.FLUSH_STOP:
                pending.clear()
        return Gst.PadProbeReturn.OK

    def src_probe(pad, info):
        if info.type & Gst.PadProbeType.BUFFER:
            if pending:
                t = pending.pop(0)
                if "out" in segs:
                    t = segs["out"].position_from_running_time(Gst.Format.TIME, t)
                buf = info.get_buffer()
                buf.pts = buf.dts = t
        else:
            ev = info.get_event()
            if ev.type == Gst.EventType.SEGMENT:
                segs["out"] = ev.parse_segment()
        return Gst.PadProbeReturn.OK

    kinds = Gst.PadProbeType.BUFFER | Gst.PadProbeType.EVENT_DOWNSTREAM | Gst.PadProbeType.EVENT_FLUSH
    enc.get_static_pad("sink").add_probe(kinds, sink_probe)
    enc.get_static_pad("src").add_probe(kinds, src_probe)
AUDIO = {
    "aac": ("audio/x-raw,rate=48000,channels=1", "avenc_aac bitrate=64000 ! aacparse ! rtpmp4gpay name=pay{n} pt=97"),
    # AAC in MP4A-LATM (RFC 6416), configuration in the SDP (cpresent=0).
    "aac-latm": ("audio/x-raw,rate=48000,channels=1",
                 "avenc_aac bitrate=64000 ! aacparse ! rtpmp4apay name=pay{n} pt=97"),
    "pcma": ("audio/x-raw,rate=8000,channels=1", "alawenc ! rtppcmapay name=pay{n} pt=8"),
    "pcmu": ("audio/x-raw,rate=8000,channels=1", "mulawenc ! rtppcmupay name=pay{n} pt=0"),
    "g722": ("audio/x-raw,format=S16LE,rate=16000,channels=1", "avenc_g722 ! rtpg722pay name=pay{n} pt=9"),
    "opus": ("audio/x-raw,rate=48000,channels=1", "opusenc bitrate=32000 ! rtpopuspay name=pay{n} pt=100"),
    "g726": ("audio/x-raw,format=S16LE,rate=8000,channels=1",
             "avenc_g726 bitrate=32000 ! rtpg726pay name=pay{n} pt=98 force-aal2=false"),
}


class SentStats:
    """Reports what the camera sent (--stats FILE), counted at the
    payloaders' input, one buffer a frame: video frames, video frames from
    the second key frame on (a recorder surely has those), where the video
    starts, where its second key frame starts, where audio and video end,
    in seconds of the running time both share, and "eos 1" once
    the video ended (--eos-after). Rewritten every 250 ms and at the
    stop, as lines "name value"."""

    def __init__(self, path):
        self.path = path
        self.keys = 0
        self.values = {"video_frames": 0, "video_frames_from_key2": 0, "video_start": 0.0,
                       "video_key2_start": 0.0, "video_end": 0.0, "audio_end": 0.0, "eos": 0}

    def attach(self, media, video_pay, audio_pay):
        el = media.get_element()
        for name, kind in ((video_pay, "video"), (audio_pay, "audio")):
            pay = el.get_by_name(name) if name else None
            if pay is not None:
                pay.get_static_pad("sink").add_probe(Gst.PadProbeType.BUFFER, self.probe, kind)
                pay.get_static_pad("src").add_probe(Gst.PadProbeType.EVENT_DOWNSTREAM,
                                                    self.on_event, kind)

    def on_event(self, pad, info, kind):
        if info.get_event().type == Gst.EventType.EOS and kind == "video":
            self.values["eos"] = 1
        return Gst.PadProbeReturn.OK

    def probe(self, pad, info, kind):
        buf = info.get_buffer()
        ev = pad.get_sticky_event(Gst.EventType.SEGMENT, 0)
        # Running time, the clock both streams share.
        pts = ev.parse_segment().to_running_time(Gst.Format.TIME, buf.pts) if ev else buf.pts
        end = (pts + (buf.duration if buf.duration != Gst.CLOCK_TIME_NONE else 0)) / 1e9
        if kind == "video":
            if self.values["video_frames"] == 0:
                self.values["video_start"] = pts / 1e9
            if not buf.has_flags(Gst.BufferFlags.DELTA_UNIT):
                self.keys += 1
                if self.keys == 2:
                    self.values["video_key2_start"] = pts / 1e9
            self.values["video_frames"] += 1
            self.values["video_frames_from_key2"] += int(self.keys >= 2)
            self.values["video_end"] = max(self.values["video_end"], end)
        else:
            self.values["audio_end"] = max(self.values["audio_end"], end)
        return Gst.PadProbeReturn.OK

    def write(self):
        with open(self.path + ".tmp", "w") as f:
            for k, v in self.values.items():
                f.write(f"{k} {v}\n")
        os.replace(self.path + ".tmp", self.path)
        return True


def launch_line(a):
    if a.file:
        # A recording played in real time, H.264 and AAC as the file holds
        # them (no encoding: the benchmark's server costs little).
        return (f"( filesrc location={a.file} ! qtdemux name=d "
                "d.video_0 ! queue ! h264parse ! rtph264pay name=pay0 pt=96 config-interval=-1 "
                "d.audio_0 ! queue ! aacparse ! rtpmp4gpay name=pay1 pt=97 )")
    parts = []
    n = 0
    if a.video != "none":
        parts.append(f"videotestsrc is-live=true pattern=ball ! video/x-raw,width={a.width},height={a.height},"
                     f"framerate={a.fps}/1 ! videoconvert ! video/x-raw,format=I420 ! queue ! "
                     + VIDEO[a.video].format(gop=a.fps * 2, ci=a.config_interval,
                                             aud="true" if a.aud else "false"))
        if a.sliced:
            # Several slices a picture; the payloader repeats the parameter
            # sets before every key slice, as many software servers do.
            parts[-1] = parts[-1].replace("sliced-threads=false", "sliced-threads=true threads=4")
        n = 1
    if a.audio != "none":
        caps, enc = AUDIO[a.audio]
        parts.append("audiotestsrc is-live=true wave=sine freq=1000 volume=0.3 ! audioconvert "
                     f"! audioresample ! {caps} ! queue ! " + enc.format(n=n))
    return "( " + "  ".join(parts) + " )"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--mount", default="/cam")
    p.add_argument("--video", default="h264")
    p.add_argument("--audio", default="aac")
    p.add_argument("--auth", default="none")
    p.add_argument("--user", default="admin")
    p.add_argument("--password", default="secret")
    p.add_argument("--protocols", default="all")
    p.add_argument("--fps", type=int, default=25)
    p.add_argument("--size", default="320x240", help="picture size, WxH")
    p.add_argument("--config-interval", type=int, default=-1)
    p.add_argument("--session-timeout", type=int, default=0)
    p.add_argument("--aud", action="store_true", help="H.264 access unit delimiters")
    p.add_argument("--sliced", action="store_true", help="H.264 pictures of several slices")
    p.add_argument("--no-sdp-sets", action="store_true",
                   help="leave the parameter sets out of the SDP (in-band only)")
    p.add_argument("--file", help="play this MP4 (H.264 + AAC) instead of test sources, "
                   "one stream shared by every client")
    p.add_argument("--tls-cert")
    p.add_argument("--tls-key")
    p.add_argument("--udp-ports", help="MIN-MAX: the server's RTP/RTCP ports over UDP, as cameras "
                   "configured with a port range have")
    p.add_argument("--stats", help="file to report what was sent (video frames, stream ends)")
    p.add_argument("--eos-after", type=float, default=0,
                   help="seconds after a client's DESCRIBE when the streams end")
    a = p.parse_args()
    a.width, a.height = (int(v) for v in a.size.split("x"))
    Gst.init(None)
    server = GstRtspServer.RTSPServer()
    server.set_address("127.0.0.1")
    server.set_service(str(a.port))
    # Clients that join together all wait in the listen queue (GStreamer's
    # default holds 5, and the rest are refused).
    server.set_backlog(256)
    factory = GstRtspServer.RTSPMediaFactory()
    factory.set_launch(launch_line(a))
    if a.udp_ports:
        lo, hi = (int(v) for v in a.udp_ports.split("-"))
        pool = GstRtspServer.RTSPAddressPool()
        pool.add_range("127.0.0.1", "127.0.0.1", lo, hi, 0)
        factory.set_address_pool(pool)
    factory.set_shared(bool(a.file))
    if a.file:
        # The shared stream stops with its last client: "IDLE" says so, and
        # that the next client starts it again from the file's start.
        factory.connect("media-configure", lambda f, m: m.connect(
            "unprepared", lambda media: print("IDLE", flush=True)))
    if a.video == "mpeg4":
        factory.connect("media-configure", stamp_mpeg4)
    stats = SentStats(a.stats) if a.stats else None
    if stats:
        video_pay = "pay0" if a.video != "none" else None
        audio_pay = None if a.audio == "none" else ("pay1" if video_pay else "pay0")
        factory.connect("media-configure", lambda f, m: stats.attach(m, video_pay, audio_pay))
        GLib.timeout_add(250, stats.write)
    if a.eos_after:
        # The camera stops sending: every source ends its stream at once.
        def end_later(f, media):
            GLib.timeout_add(int(a.eos_after * 1000),
                             lambda: media.get_element().send_event(Gst.Event.new_eos()) and False)
        factory.connect("media-configure", end_later)
    factory.set_protocols({"all": GstRtsp.RTSPLowerTrans.TCP | GstRtsp.RTSPLowerTrans.UDP,
                           "tcp": GstRtsp.RTSPLowerTrans.TCP,
                           "udp": GstRtsp.RTSPLowerTrans.UDP}[a.protocols])
    auth = None
    if a.auth != "none" or a.tls_cert:
        auth = GstRtspServer.RTSPAuth()
    if a.tls_cert:
        auth.set_tls_certificate(Gio.TlsCertificate.new_from_files(a.tls_cert, a.tls_key))
        server.set_auth(auth)
        if a.auth == "none":
            anon = GstRtspServer.RTSPToken()
            anon.set_string("media.factory.role", "anonymous")
            auth.set_default_token(anon)
            factory.add_role_from_structure(Gst.Structure.from_string(
                "anonymous, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
    if a.auth != "none":
        token = GstRtspServer.RTSPToken()
        token.set_string("media.factory.role", "user")
        if a.auth == "basic":
            auth.add_basic(GstRtspServer.RTSPAuth.make_basic(a.user, a.password), token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.BASIC)
        else:
            auth.add_digest(a.user, a.password, token)
            auth.set_supported_methods(GstRtsp.RTSPAuthMethod.DIGEST)
        server.set_auth(auth)
        factory.add_role_from_structure(Gst.Structure.from_string(
            "user, media.factory.access=(boolean)true, media.factory.construct=(boolean)true")[0])
    server.get_mount_points().add_factory(a.mount, factory)
    def strip_sets(client, ctx, msg):
        res, body = msg.get_body()
        if res == GstRtsp.RTSPResult.OK and body and b"sprop-" in bytes(body):
            lines = bytes(body).decode().split("\r\n")
            out = []
            for ln in lines:
                if ln.startswith("a=fmtp:"):
                    ln = ";".join(f for f in ln.split(";") if not f.strip().startswith("sprop-"))
                out.append(ln)
            msg.set_body("\r\n".join(out).encode())

    def on_client(srv, client):
        if a.session_timeout:
            client.connect("new-session", lambda cl, session: session.set_timeout(a.session_timeout))
        if a.no_sdp_sets:
            client.connect("send-message", strip_sets)
    server.connect("client-connected", on_client)
    loop = GLib.MainLoop()
    if server.attach(None) == 0:
        sys.exit("attach failed")
    print("READY %d" % server.get_bound_port(), flush=True)
    signal.signal(signal.SIGTERM, lambda *x: loop.quit())
    GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda *x: loop.quit() or False)
    loop.run()
    if stats:
        stats.write()


if __name__ == "__main__":
    main()

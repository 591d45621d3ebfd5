#!/usr/bin/python3
"""A WebRTC sender that nobody in the worker wrote: its own GStreamer
process with its own webrtcbin, driven through JSON lines.

It offers video (and Opus audio, and optionally a data channel) to whoever
answers. Only one picture is encoded before the connection is up (it makes
the encoder announce its caps) and it never goes on the wire; from then on
exactly --seconds x --fps pictures are encoded and sent, the first of them a
key frame, so the receiving side can be held against a known count of sent
frames.

Standard output, one JSON object a line:
  {"type": "ready"}
  {"type": "offer", "sdp": ...}
  {"type": "candidate", "candidate": ..., "sdpMLineIndex": n}
  {"type": "connected"}                     media starts flowing
  {"type": "sent", "videoFrames": n}        the last picture was sent
  {"type": "error", "message": ...}
Standard input, one JSON object a line:
  {"type": "answer", "sdp": ...}
  {"type": "candidate", "candidate": ..., "sdpMLineIndex": n}
End of standard input ends the program.
"""

import argparse
import json
import sys
import threading

import gi

gi.require_version("Gst", "1.0")
gi.require_version("GstSdp", "1.0")
gi.require_version("GstVideo", "1.0")
gi.require_version("GstWebRTC", "1.0")
from gi.repository import GLib, Gst, GstSdp, GstVideo, GstWebRTC  # noqa: E402

ENCODERS = {
    "H264": "x264enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max={gop} bitrate=600 ! "
            "video/x-h264,profile=constrained-baseline ! rtph264pay name=pay config-interval=-1 pt=96 ! "
            "application/x-rtp,media=video,encoding-name=H264,payload=96",
    "H265": "x265enc name=enc tune=zerolatency speed-preset=ultrafast key-int-max={gop} bitrate=600 ! "
            "rtph265pay name=pay config-interval=-1 pt=96 ! application/x-rtp,media=video,encoding-name=H265,payload=96",
}

out_lock = threading.Lock()


def say(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


class Sender:
    def __init__(self, args):
        self.args = args
        self.frames_to_send = args.seconds * args.fps
        self.passed = 0
        self.prelude = False
        self.opened = False
        w, h = args.size.split("x")
        desc = (
            "webrtcbin name=peer bundle-policy=max-bundle "
            f"videotestsrc is-live=true pattern=ball ! video/x-raw,width={w},height={h},framerate={args.fps}/1 ! "
            "videoconvert ! queue ! "
            + ENCODERS[args.codec].format(gop=args.gop)
            + " ! peer. "
            "audiotestsrc is-live=true wave=sine ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=97 ! "
            "application/x-rtp,media=audio,encoding-name=OPUS,payload=97 ! peer."
        )
        self.pipe = Gst.parse_launch(desc)
        self.webrtc = self.pipe.get_by_name("peer")
        self.encoder_in = self.pipe.get_by_name("enc").get_static_pad("sink")
        self.webrtc.connect("on-negotiation-needed", self.on_negotiation_needed)
        self.webrtc.connect("on-ice-candidate", self.on_ice_candidate)
        self.webrtc.connect("notify::connection-state", self.on_connection_state)
        self.encoder_in.add_probe(Gst.PadProbeType.BUFFER, self.on_frame)
        # The caps picture is not one of the pictures sent: its packets stay
        # here (a receiver that kept the sender's timing would otherwise see
        # it stand apart from the rest by as long as the connection took).
        self.pipe.get_by_name("pay").get_static_pad("src").add_probe(
            Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, self.on_packet)
        bus = self.pipe.get_bus()
        bus.add_signal_watch()
        bus.connect("message::error", self.on_error)
        if args.data_channel:
            self.pipe.set_state(Gst.State.READY)
            self.channel = self.webrtc.emit("create-data-channel", "ue-input", None)

    # -- signalling out --
    def on_negotiation_needed(self, element):
        promise = Gst.Promise.new_with_change_func(self.on_offer_created, None)
        element.emit("create-offer", None, promise)

    def on_offer_created(self, promise, _):
        reply = promise.get_reply()
        offer = reply.get_value("offer")
        self.webrtc.emit("set-local-description", offer, Gst.Promise.new())
        say({"type": "offer", "sdp": offer.sdp.as_text()})

    def on_ice_candidate(self, _element, mline, candidate):
        if candidate:
            say({"type": "candidate", "candidate": candidate, "sdpMLineIndex": mline})

    def on_connection_state(self, element, _pspec):
        state = element.get_property("connection-state")
        if state == GstWebRTC.WebRTCPeerConnectionState.CONNECTED:
            GLib.idle_add(self.open)

    def open(self):
        if not self.opened:
            key = GstVideo.video_event_new_downstream_force_key_unit(
                Gst.CLOCK_TIME_NONE, Gst.CLOCK_TIME_NONE, Gst.CLOCK_TIME_NONE, True, 0)
            self.encoder_in.send_event(key)
            say({"type": "connected"})
            self.opened = True
        return False

    def on_frame(self, _pad, _info):
        if not self.opened:
            if self.prelude:
                return Gst.PadProbeReturn.DROP
            self.prelude = True
            return Gst.PadProbeReturn.OK
        if self.passed >= self.frames_to_send:
            return Gst.PadProbeReturn.DROP
        self.passed += 1
        if self.passed == self.frames_to_send:
            say({"type": "sent", "videoFrames": self.passed})
        return Gst.PadProbeReturn.OK

    def on_packet(self, _pad, _info):
        return Gst.PadProbeReturn.OK if self.opened else Gst.PadProbeReturn.DROP

    def on_error(self, _bus, msg):
        err, dbg = msg.parse_error()
        say({"type": "error", "message": f"{err.message} ({dbg})"})

    # -- signalling in --
    def handle(self, msg):
        if msg.get("type") == "answer":
            ok, sdp = GstSdp.SDPMessage.new_from_text(msg["sdp"])
            answer = GstWebRTC.WebRTCSessionDescription.new(GstWebRTC.WebRTCSDPType.ANSWER, sdp)
            self.webrtc.emit("set-remote-description", answer, Gst.Promise.new())
        elif msg.get("type") == "candidate":
            self.webrtc.emit("add-ice-candidate", int(msg.get("sdpMLineIndex", 0)), msg["candidate"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--codec", default="H264", choices=sorted(ENCODERS))
    parser.add_argument("--seconds", type=int, default=16)
    parser.add_argument("--fps", type=int, default=25)
    parser.add_argument("--size", default="320x240")
    parser.add_argument("--gop", type=int, default=50)
    parser.add_argument("--data-channel", action="store_true")
    args = parser.parse_args()

    Gst.init(None)
    loop = GLib.MainLoop()
    sender = Sender(args)

    def read_stdin():
        for line in sys.stdin:
            line = line.strip()
            if not line:
                continue
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            GLib.idle_add(lambda m=msg: sender.handle(m) and False)
        GLib.idle_add(loop.quit)

    sender.pipe.set_state(Gst.State.PLAYING)
    threading.Thread(target=read_stdin, daemon=True).start()
    say({"type": "ready"})
    loop.run()
    sender.pipe.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()

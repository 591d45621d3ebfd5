#!/usr/bin/python3
"""A WebRTC sender in headless Chromium, driven through chromedriver.

Chromium's fake camera and microphone send with Chromium's own default
codecs to whoever answers its offer. Speaks the same JSON lines as
webrtc_sender_peer.py:

Standard output:
  {"type": "ready"}
  {"type": "offer", "sdp": ...}
  {"type": "candidate", "candidate": ..., "sdpMLineIndex": n}
  {"type": "connected"}
  {"type": "sent", "videoFrames": n, "codec": ..., "width": w, "height": h,
   "limitation": Chromium's quality limitation reason,
   "availableOutgoingBitrate": its bandwidth estimate, bit/s}
  {"type": "error", "message": ...}
Standard input:
  {"type": "answer", "sdp": ...}
  {"type": "candidate", "candidate": ..., "sdpMLineIndex": n}
End of standard input ends the program.

Usage: webrtc_chromium_peer.py --port P --seconds S [--width W --height H]
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request

CHROMIUM_ARGS = [
    "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
    "--disable-background-networking", "--disable-component-update", "--disable-sync",
    "--use-fake-device-for-media-stream", "--use-fake-ui-for-media-stream",
]

# Runs in the page: one peer connection that sends the fake camera and
# microphone; what it wants to tell the other side waits in window.outbox.
SETUP = """
const [width, height, done] = arguments;
window.outbox = [];
const pc = new RTCPeerConnection();
window.pc = pc;
pc.onicecandidate = e => {
  if (e.candidate && e.candidate.candidate)
    outbox.push({type: 'candidate', candidate: e.candidate.candidate, sdpMLineIndex: e.candidate.sdpMLineIndex});
};
pc.onconnectionstatechange = () => {
  if (pc.connectionState === 'connected') outbox.push({type: 'connected'});
  if (pc.connectionState === 'failed') outbox.push({type: 'error', message: 'connection failed'});
};
navigator.mediaDevices.getUserMedia({video: {width, height}, audio: true}).then(async stream => {
  window.stream = stream;
  stream.getTracks().forEach(t => pc.addTrack(t, stream));
  pc.createDataChannel('ue-input');
  const offer = await pc.createOffer();
  await pc.setLocalDescription(offer);
  done({sdp: offer.sdp});
}).catch(e => done({error: String(e)}));
"""

# Stops the camera and reads what the video sender put on the wire.
SENT = """
const done = arguments[arguments.length - 1];
window.stream.getVideoTracks().forEach(t => t.stop());
setTimeout(async () => {
  const stats = await window.pc.getStats();
  let out = {frames: 0, codec: '', width: 0, height: 0, limitation: '', bitrate: 0};
  stats.forEach(s => {
    if (s.type === 'outbound-rtp' && s.kind === 'video') {
      out.frames += s.framesSent || 0;
      out.width = s.frameWidth || out.width;
      out.height = s.frameHeight || out.height;
      out.limitation = s.qualityLimitationReason || '';
      const c = s.codecId && stats.get(s.codecId);
      if (c) out.codec = c.mimeType;
    }
    if (s.type === 'candidate-pair' && s.nominated && s.availableOutgoingBitrate)
      out.bitrate = s.availableOutgoingBitrate;
  });
  done(out);
}, 500);
"""

out_lock = threading.Lock()


def say(obj):
    with out_lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


class Driver:
    """The few WebDriver calls this peer needs, over plain HTTP."""

    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def call(self, method, path, body=None, timeout=60):
        data = json.dumps(body).encode() if body is not None else None
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return json.loads(r.read().decode()).get("value")

    def wait_ready(self, limit):
        end = time.time() + limit
        while time.time() < end:
            try:
                if self.call("GET", "/status", timeout=2).get("ready"):
                    return True
            except (urllib.error.URLError, OSError, ValueError):
                pass
            time.sleep(0.2)
        return False

    def start(self, profile_dir):
        caps = {"capabilities": {"alwaysMatch": {"goog:chromeOptions": {
            "binary": shutil.which("chromium") or "/usr/bin/chromium",
            "args": CHROMIUM_ARGS + ["--user-data-dir=" + profile_dir]}}}}
        self.session = self.call("POST", "/session", caps, timeout=120)["sessionId"]

    def go(self, url):
        self.call("POST", f"/session/{self.session}/url", {"url": url})

    def run(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.call("POST", f"/session/{self.session}/execute/async", {"script": script, "args": list(args)})

    def stop(self):
        if self.session:
            try:
                self.call("DELETE", f"/session/{self.session}", timeout=20)
            except (urllib.error.URLError, OSError, ValueError):
                pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True, help="chromedriver's port")
    parser.add_argument("--seconds", type=int, default=16)
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=480)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="chromium-peer-")
    page = os.path.join(work, "peer.html")
    with open(page, "w") as f:
        f.write("<!doctype html><title>peer</title>")
    driver_proc = subprocess.Popen(["chromedriver", f"--port={args.port}"], stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
    driver = Driver(args.port)
    inbox = []
    inbox_lock = threading.Lock()
    stdin_open = [True]

    def read_stdin():
        for line in sys.stdin:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            with inbox_lock:
                inbox.append(msg)
        stdin_open[0] = False

    try:
        if not driver.wait_ready(60):
            say({"type": "error", "message": "chromedriver did not start"})
            return 1
        driver.start(os.path.join(work, "profile"))
        driver.go("file://" + page)
        setup = driver.run_async(SETUP, args.width, args.height)
        if "error" in setup:
            say({"type": "error", "message": setup["error"]})
            return 1
        threading.Thread(target=read_stdin, daemon=True).start()
        say({"type": "ready"})
        say({"type": "offer", "sdp": setup["sdp"]})
        connected_at = None
        while stdin_open[0]:
            with inbox_lock:
                pending, inbox[:] = list(inbox), []
            for msg in pending:
                if msg.get("type") == "answer":
                    driver.run("window.pc.setRemoteDescription({type: 'answer', sdp: arguments[0]})", msg["sdp"])
                elif msg.get("type") == "candidate":
                    driver.run("window.pc.addIceCandidate({candidate: arguments[0], sdpMLineIndex: arguments[1]})",
                               msg["candidate"], int(msg.get("sdpMLineIndex", 0)))
            for msg in driver.run("const o = window.outbox; window.outbox = []; return o;") or []:
                say(msg)
                if msg["type"] == "connected" and connected_at is None:
                    connected_at = time.time()
            if connected_at is not None and time.time() - connected_at >= args.seconds:
                sent = driver.run_async(SENT)
                say({"type": "sent", "videoFrames": sent["frames"], "codec": sent["codec"],
                     "width": sent["width"], "height": sent["height"], "limitation": sent["limitation"],
                     "availableOutgoingBitrate": sent["bitrate"]})
                connected_at = float("inf")
            time.sleep(0.1)
        return 0
    finally:
        driver.stop()
        driver_proc.terminate()
        try:
            driver_proc.wait(10)
        except subprocess.TimeoutExpired:
            driver_proc.kill()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Drives zentor-worker through a short live session on its standard streams.

A test sender publishes an H.264 SRT stream on 127.0.0.1. The worker takes it
as an SRT input, re-encodes it to an SRT output stamped with the application
timecode clock, and a receiver records a few seconds of that output, which
ffprobe then describes. Every command and every reply is printed."""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time


def free_udp_port() -> int:
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Worker:
    def __init__(self, path: str):
        self.proc = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        self.replies = {}
        self.events = []
        self.stderr = []
        self.cv = threading.Condition()
        self.next_id = 1
        self.ready = self.proc.stdout.readline().strip()
        threading.Thread(target=self._read_out, daemon=True).start()
        threading.Thread(target=lambda: self.stderr.extend(self.proc.stderr), daemon=True).start()

    def _read_out(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            with self.cv:
                if msg.get("type") == "response":
                    self.replies[msg["commandId"]] = line.strip()
                else:
                    self.events.append(line.strip())
                self.cv.notify_all()

    def call(self, command: dict, timeout: float = 30.0, show: bool = True) -> dict:
        cid = self.next_id
        self.next_id += 1
        line = json.dumps({"commandId": cid, **command})
        print("-> " + line)
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        with self.cv:
            self.cv.wait_for(lambda: cid in self.replies, timeout)
            reply = self.replies.get(cid)
        if reply is None:
            raise SystemExit(f"no reply to command {cid}")
        print("<- " + (reply if show or len(reply) < 400 else reply[:400] + " …"))
        return json.loads(reply)

    def close(self) -> int:
        self.proc.stdin.close()
        return self.proc.wait(timeout=20)


def main() -> int:
    worker_path = sys.argv[1]
    in_port, out_port = free_udp_port(), free_udp_port()
    work = tempfile.mkdtemp(prefix="zentor-demo-")
    recording = os.path.join(work, "received.ts")

    print(f"== test sender: 640x360 25 fps H.264 on srt://127.0.0.1:{in_port} (listener)")
    sender = subprocess.Popen(
        ["gst-launch-1.0", "-q", "videotestsrc", "is-live=true", "pattern=smpte", "!",
         "video/x-raw,format=I420,width=640,height=360,framerate=25/1", "!",
         "x264enc", "tune=zerolatency", "speed-preset=ultrafast", "key-int-max=25", "bitrate=2000", "!",
         "h264parse", "!", "mpegtsmux", "alignment=7", "!",
         "srtsink", f"uri=srt://127.0.0.1:{in_port}?mode=listener", "wait-for-connection=false"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1.0)

    worker = Worker(worker_path)
    print("<- " + worker.ready)
    status = 1
    try:
        worker.call({"command": "get-format-support-matrix"}, show=False)
        worker.call({"command": "set-app-tc", "mode": "freerun", "fps": 25, "startTc": "10:00:00:00"})
        worker.call({"command": "srt-add-srt-consumer", "consumerId": "demo-out",
                     "srcUrl": f"srt://127.0.0.1:{in_port}",
                     "srtUrl": f"srt://127.0.0.1:{out_port}?mode=listener",
                     "codec": "h264", "bitrate": 3000000, "profile": "low-latency-live",
                     "tcMode": "app", "tcStamperSource": "app", "includeAudio": False})

        print(f"== receiver: recording 4 s of srt://127.0.0.1:{out_port}")
        receiver = subprocess.Popen(
            ["gst-launch-1.0", "-q", "-e", "srtsrc", f"uri=srt://127.0.0.1:{out_port}", "!",
             "filesink", f"location={recording}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(4.0)
        receiver.send_signal(signal.SIGINT)
        receiver.wait(timeout=10)

        worker.call({"command": "srt-consumer-stats", "consumerId": "demo-out"})
        worker.call({"command": "source-rx-stats", "srcUrl": f"srt://127.0.0.1:{in_port}"})
        described = worker.call({"command": "describe-pipeline", "consumerId": "demo-out"}, show=False)
        elements = described.get("data", {}).get("elements", [])
        print(f"   describe-pipeline: {len(elements)} elements in the input's pipeline")
        worker.call({"command": "srt-remove-consumer", "consumerId": "demo-out"})
        worker.call({"command": "stop-app-tc-tick"})

        with worker.cv:
            ticks = [e for e in worker.events if '"app-tc-tick"' in e]
            others = [e for e in worker.events if '"app-tc-tick"' not in e]
        print(f"== events: {len(ticks)} app-tc-tick lines (first {ticks[0] if ticks else '-'}), "
              f"{len(others)} others")
        for e in others[:5]:
            print("   " + e)

        print("== what the receiver got (ffprobe)")
        probe = subprocess.run(
            ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_frames",
             "-show_entries", "frame=width,height,pix_fmt,key_frame:frame_side_data=timecodes",
             "-of", "json", recording],
            capture_output=True, text=True, timeout=60)
        frames = json.loads(probe.stdout or "{}").get("frames", [])
        timecodes = [tc["value"] for f in frames for sd in f.get("side_data_list", [])
                     for tc in sd.get("timecodes", [])]
        if frames:
            f0 = frames[0]
            print(f"   {len(frames)} H.264 frames, {f0.get('width')}x{f0.get('height')} {f0.get('pix_fmt')}, "
                  f"{sum(1 for f in frames if f.get('key_frame'))} key frames")
        print("   timecode SEI: " + (f"{timecodes[0]} … {timecodes[-1]}" if timecodes else "none"))
        status = 0 if frames and timecodes else 1
    finally:
        rc = worker.close()
        sender.send_signal(signal.SIGINT)
        try:
            sender.wait(timeout=5)
        except subprocess.TimeoutExpired:
            sender.kill()
        if os.environ.get("ZENTOR_DEMO_KEEP") is None:
            shutil.rmtree(work, ignore_errors=True)
    print(f"worker exited with status {rc}")
    print("--- worker standard error (last lines) ---")
    time.sleep(0.1)
    sys.stdout.write("".join(worker.stderr[-15:]))
    return status if rc == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

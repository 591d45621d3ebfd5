#!/usr/bin/env python3
"""Drives zentor-worker through a short session on its standard streams and
prints every line it answers."""
import json
import subprocess
import sys
import threading
import time

COMMANDS = [
    {"commandId": 1, "command": "system-snapshot"},
    {"commandId": 2, "command": "get-format-support-matrix"},
    {"commandId": 3, "command": "describe-pipeline", "consumerId": "demo"},
    {"commandId": 4, "command": "no-such-command"},
]


def main() -> int:
    worker = sys.argv[1]
    proc = subprocess.Popen([worker], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, bufsize=1)
    err_lines = []
    threading.Thread(target=lambda: err_lines.extend(proc.stderr), daemon=True).start()
    ready = proc.stdout.readline().strip()
    print("<- " + ready)
    for cmd in COMMANDS:
        line = json.dumps(cmd)
        print("-> " + line)
        proc.stdin.write(line + "\n")
        proc.stdin.flush()
    answered = set()
    deadline = time.time() + 30
    while len(answered) < len(COMMANDS) and time.time() < deadline:
        out = proc.stdout.readline()
        if not out:
            break
        out = out.strip()
        print("<- " + out)
        msg = json.loads(out)
        if msg.get("type") == "response":
            answered.add(msg.get("commandId"))
    proc.stdin.close()
    rc = proc.wait(timeout=15)
    print(f"worker exited with status {rc}")
    print("--- standard error ---")
    time.sleep(0.1)
    sys.stdout.write("".join(err_lines))
    return 0 if rc == 0 and len(answered) == len(COMMANDS) else 1


if __name__ == "__main__":
    sys.exit(main())

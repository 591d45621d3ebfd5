#!/usr/bin/env python3
"""Groups ThreadSanitizer reports by the pair of access stacks.

    scripts/tsan_groups.py REPORT... [--samples DIR]

A stack is named by its first frame in this tree (function and file) or, with
none, by its first frame; reports with the same kind and the same two names
form one group. Prints the groups, most frequent first, with the number of
reports and of processes; --samples writes one full report per group.
"""
import os
import re
import sys

OURS = re.compile(r" \.\./(workers|libs|native|standins|tools|testing)/")
FRAME = re.compile(r"\s+#\d+ (.*?) (\S+) \((\S+?)\+0x")


def name(frame):
    m = FRAME.match(frame)
    if not m:
        return frame.strip()
    fn, loc, mod = m.groups()
    fn = re.sub(r"\(.*", "", fn).split(" ")[-1][:60]
    if loc == "<null>":
        return os.path.basename(mod)
    return f"{fn} {re.sub(r':[0-9:]+$', '', loc.replace('../', ''))}"


def stack_name(lines):
    frames = [l for l in lines if re.match(r"\s+#\d+", l)]
    if not frames:
        return "(no stack)"
    ours = [f for f in frames if OURS.search(f)]
    return name(ours[0]) if ours else name(frames[0]) + " (no frame of ours)"


def reports(path):
    text = open(path, errors="replace").read()
    for rep in text.split("==================\n"):
        if "WARNING: ThreadSanitizer" in rep:
            yield rep


def key(rep):
    kind = re.search(r"WARNING: ThreadSanitizer: (.*?) \(pid", rep).group(1)
    sections, cur = [], None
    for line in rep.splitlines():
        if line.startswith("WARNING") or re.match(r"  (Write|Read|Previous|Atomic)", line):
            cur = [line]
            sections.append(cur)
        elif re.match(r"  ?\S", line):
            cur = None
        elif cur is not None:
            cur.append(line)
    return (kind,) + tuple(stack_name(s[1:]) for s in sections if len(s) > 1)[:2]


def main(argv):
    samples = None
    if "--samples" in argv:
        i = argv.index("--samples")
        samples = argv[i + 1]
        del argv[i:i + 2]
    groups = {}
    for path in argv:
        for rep in reports(path):
            g = groups.setdefault(key(rep), {"n": 0, "procs": set(), "sample": rep})
            g["n"] += 1
            g["procs"].add(path)
    ordered = sorted(groups.items(), key=lambda kv: -kv[1]["n"])
    print(f"{sum(g['n'] for _, g in ordered)} reports in {len(ordered)} groups")
    for i, (k, g) in enumerate(ordered):
        print(f"G{i:02d} {g['n']:4d} reports, {len(g['procs'])} processes: {k[0]}")
        for s in k[1:]:
            print(f"       {s}")
        if samples:
            os.makedirs(samples, exist_ok=True)
            with open(os.path.join(samples, f"G{i:02d}.txt"), "w") as out:
                out.write(g["sample"])


if __name__ == "__main__":
    main(sys.argv[1:])

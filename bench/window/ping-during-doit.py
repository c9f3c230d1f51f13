#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""How the window answers the window manager during a long "Do it", and how long that "Do it"
takes against rq54-copy on the same file, measured side by side in one run.

    ping-during-doit.py --copy build/rq54-copy [--size BYTES] [--runs N] [--out DIR] PROGRAM [PROGRAM...]

For each PROGRAM (the window, e.g. build/RQ054 and an older build to compare), on a private X
display (tests/e2e/xsession.py): both files are chosen through the dialogs, then "Do it" is pressed
RUNS times with the pointer over the window. While it runs, pings (_NET_WM_PING, as a window
manager sends them) go out one after another; each round trip is recorded, and so is when the
pointer turned busy. rq54-copy runs RUNS times on the same source, interleaved with the window's.
Prints medians and the worst ping; the source (SIZE bytes, default 1 GB) is made in /tmp and
removed at the end.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
import test_window  # noqa: E402
from test_window import BU_DOIT  # noqa: E402
from xsession import WindowProgram  # noqa: E402
from Xlib import XK  # noqa: E402

BARE = (300, 112)  # client coordinates clear of every component


class _Run(unittest.TestCase):
    """Program wants a test case for its failures and clean-ups."""

    def runTest(self):
        pass


def make_source(path, size):
    line = b"banana Anna \xc3\xb1and\xc3\xba the quick brown fox jumps over the lazy dog\r\n"
    block = line * ((1 << 20) // len(line) + 1)
    with open(path, "wb") as f:
        left = size
        while left > 0:
            chunk = block[:left]
            f.write(chunk)
            left -= len(chunk)


def peak_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return -1


def one_doit(p, dst, size_expected, first):
    s = p.s
    if os.path.exists(dst):
        os.remove(dst)
    ox, oy = s.client_origin(p.wid)
    s.xdotool("mousemove", str(ox + BARE[0]), str(oy + BARE[1]))
    p.sync()
    idle_cursor = s.conn.xfixes_get_cursor_image(s.root).cursor_image
    if first:
        # From Quit, three Tabs reach "Do it"; it keeps the focus for the runs after.
        for _ in range(3):
            s.fake_keys(XK.XK_Tab)
        p.sync()
    started = time.perf_counter()
    s.fake_keys(XK.XK_space)
    pings, busy_after = [], None
    while not (os.path.exists(dst) and os.stat(dst).st_size == size_expected):
        if busy_after is None and s.conn.xfixes_get_cursor_image(s.root).cursor_image != idle_cursor:
            busy_after = time.perf_counter() - started
        at = time.perf_counter() - started
        pings.append((p.sync(timeout=600), at))
    p.sync(timeout=600)
    return time.perf_counter() - started, pings, busy_after


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--copy", required=True)
    parser.add_argument("--size", type=int, default=1000 * 1000 * 1000)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--out", default=None)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    out = args.out or tempfile.mkdtemp(prefix="ping-during-doit-")
    os.makedirs(out, exist_ok=True)
    test_window.ARGS = types.SimpleNamespace(out=os.path.abspath(out), program=None, copy=None, source_dir=None)

    files = tempfile.mkdtemp(prefix="rq54-bench-", dir="/tmp")
    try:
        src = os.path.join(files, "source.txt")
        make_source(src, args.size)
        copy_dst = os.path.join(files, "copy-out.txt")
        subprocess.run([args.copy, src, copy_dst], check=True)
        size_expected = os.stat(copy_dst).st_size
        print(f"source: {args.size} bytes; destination: {size_expected} bytes; {args.runs} runs each")

        for program in args.programs:
            copy_times = []
            case = _Run()
            p = WindowProgram(case, os.path.abspath(program), test_window.ARGS.out)
            dst = os.path.join(files, "window-out.txt")
            p.choose("alt+s", "Open existing file", src)
            p.choose("alt+d", "Save file as", dst)
            p.s.conn.xfixes_query_version()
            times, worst, busy = [], [], []
            for run in range(args.runs):
                took, pings, busy_after = one_doit(p, dst, size_expected, run == 0)
                times.append(took)
                worst.append(max(pings) if pings else (float("nan"), 0.0))
                busy.append(busy_after)
                started = time.perf_counter()
                subprocess.run([args.copy, src, copy_dst], check=True)
                copy_times.append(time.perf_counter() - started)
            peak = peak_kib(p.proc.pid)
            p.quit()
            case.doCleanups()
            median, copy_median = statistics.median(times), statistics.median(copy_times)
            shown_busy = ", ".join("never" if b is None else f"{b * 1000:.0f} ms" for b in busy)
            print(f"{program}:")
            print(f"  Do it: {', '.join(f'{t:.2f}' for t in times)} s (median {median:.2f} s); "
                  f"rq54-copy, interleaved: median {copy_median:.2f} s; ratio {median / copy_median:.2f}x")
            print("  worst ping round trip during Do it: " +
                  ", ".join(f"{w * 1000:.1f} ms (sent at {at:.2f} s)" for w, at in worst))
            print(f"  busy pointer after: {shown_busy}")
            print(f"  peak resident memory of the window: {peak / 1024:.0f} MiB")
    finally:
        shutil.rmtree(files, ignore_errors=True)
        if not args.out:
            shutil.rmtree(out, ignore_errors=True)


if __name__ == "__main__":
    main()

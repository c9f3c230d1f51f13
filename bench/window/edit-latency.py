#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What a key in the destination box costs on a real display, on texts of 1 MB, of 300 MB of
41-byte lines and of one 200 MB line, for several builds of the window side by side in one run.

    edit-latency.py --program build/RQ054 [--program OTHER/RQ054 ...] [--runs N]
                    [--text 1MB|300MB|200MB-line ...] [--out DIR]

For each text and each PROGRAM, on a private X display (tests/e2e/xsession.py): both files are
chosen through the dialogs, "Do it" is pressed, then a click puts the focus in the destination
box. Each key is then pressed N times (default 9), each press after the keys that bring the caret
to its place (not timed) and followed by three window-manager pings (_NET_WM_PING): Qt answers a
ping as soon as it reads it, before the input read in the same batch reaches the box, and paints
in a later turn of its event loop, so the third answer comes once the key and its repaint are
done. Prints the median from the key to that answer, and beside the larger texts the ratio to the
1 MB text's figure for the same program and key, and whether it is within twice that plus 1 ms.

The texts contain no "a", so the destination has the source's size; the 200 MB line is followed
by a thousand short lines, so that every press of a key that joins two lines joins the long line
with the next (the presses are not undone). The sources are made in /tmp and removed at the end.
The time each "Do it" took is printed as it goes, for context only: the first program on a text
meets memory and a source its predecessors had not touched, so it is no comparison
(bench/window/bench_window is the one for "Do it").
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
from xsession import BU_DOIT, ME_DEST, WindowProgram, centre  # noqa: E402
from Xlib import XK  # noqa: E402

LINE = b"0000000000 the quick brown fox jumps ov\r\n"  # 41 bytes, no "a"
assert len(LINE) == 41 and b"a" not in LINE

TEXTS = {
    "1MB": ("short", 1000 * 1000),
    "300MB": ("short", 300 * 1000 * 1000),
    "200MB-line": ("line", 200 * 1000 * 1000),
}

# Each key: the keys that bring the caret to its place first (not timed), then the key timed.
KEYS = [
    ("a letter at the start (Ctrl+Home)", [("Control_L", "Home")], ("x",)),
    ("Backspace joining line 2 into line 1", [("Control_L", "Home"), ("Down",)], ("BackSpace",)),
    ("Delete joining line 1 and line 2", [("Control_L", "Home"), ("End",)], ("Delete",)),
    ("a letter at the end (Ctrl+End)", [("Control_L", "End")], ("x",)),
    ("a letter at the end of line 1", [("Control_L", "Home"), ("End",)], ("x",)),
]


class _Run(unittest.TestCase):
    """WindowProgram wants a test case for its failures and clean-ups."""

    def runTest(self):
        pass


def make_source(path, shape, size):
    with open(path, "wb") as f:
        if shape == "short":
            count = size // len(LINE)
            block = b"".join(b"%010d%s" % (i, LINE[10:]) for i in range(25000))
            written = 0
            while written < count:
                n = min(25000, count - written)
                f.write(block[: n * len(LINE)])
                written += n
        else:
            piece = b"0123456789 bcdefghijklmopqrstuvwxyz, " * 28000
            left = size
            while left > 0:
                f.write(piece[:left])
                left -= min(left, len(piece))
            f.write(b"\r\n" + LINE * 1000)
    return os.stat(path).st_size


def keysyms(keys):
    syms = [XK.string_to_keysym(k) for k in keys]
    assert 0 not in syms, keys
    return syms


def press(p, keys):
    start = time.perf_counter()
    p.s.fake_keys(*keysyms(keys))
    for _ in range(3):
        p.sync(timeout=600)
    return time.perf_counter() - start


def measure(program, src, size, out, runs):
    case = _Run()
    p = WindowProgram(case, os.path.abspath(program), out)
    try:
        dst = os.path.join(os.path.dirname(src), "destination.txt")
        if os.path.exists(dst):
            os.remove(dst)
        p.choose("alt+s", "Open existing file", src)
        p.choose("alt+d", "Save file as", dst)
        started = time.perf_counter()
        p.s.click_client(p.wid, *centre(BU_DOIT))
        while not (os.path.exists(dst) and os.stat(dst).st_size == size):
            if time.perf_counter() - started > 600:
                raise RuntimeError(f"{program}: no whole destination after 600 s")
            time.sleep(0.02)
        p.sync(timeout=600)
        doit = time.perf_counter() - started
        os.remove(dst)
        p.s.click_client(p.wid, *centre(ME_DEST))
        p.sync(timeout=600)
        figures = {}
        for name, before, key in KEYS:
            took = []
            for _ in range(runs):
                for keys in before:
                    press(p, keys)
                took.append(press(p, key))
            figures[name] = statistics.median(took)
        p.s.key("alt+q")
        p.proc.wait(60)
        return doit, figures
    finally:
        case.doCleanups()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--program", action="append", required=True)
    parser.add_argument("--text", action="append", choices=list(TEXTS))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("--out", default=None)
    args = parser.parse_args()
    texts = args.text or list(TEXTS)
    if "1MB" not in texts:
        texts.insert(0, "1MB")  # the peer of the larger texts
    out = args.out or tempfile.mkdtemp(prefix="edit-latency-")
    os.makedirs(out, exist_ok=True)

    files = tempfile.mkdtemp(prefix="rq54-edit-latency-", dir="/tmp")
    results = {}  # (text, program) -> figures
    try:
        for text in texts:
            shape, size = TEXTS[text]
            src = os.path.join(files, "source.txt")
            bytes_ = make_source(src, shape, size)
            for program in args.program:
                doit, figures = measure(program, src, bytes_, out, args.runs)
                results[(text, program)] = figures
                print(f"{text} ({bytes_} bytes), {program}: Do it done and painted after {doit:.2f} s", flush=True)
            os.remove(src)
    finally:
        shutil.rmtree(files, ignore_errors=True)
        if not args.out:
            shutil.rmtree(out, ignore_errors=True)

    print(f"\nmedian ms from the key to the third ping's answer, {args.runs} presses each; after the larger "
          "texts' figures: the ratio to the 1 MB text's and whether it is within 2x that + 1 ms")
    for i, program in enumerate(args.program):
        print(f"  [{i + 1}] {program}")
    print()
    header = f"{'key in the destination box':<40}"
    for text in texts:
        for i in range(len(args.program)):
            header += f" {f'{text} [{i + 1}]':>{10 if text == '1MB' else 22}}"
    print(header)
    for name, _, _ in KEYS:
        row = f"{name:<40}"
        for text in texts:
            for program in args.program:
                v = results[(text, program)][name] * 1000
                if text == "1MB":
                    row += f" {v:>10.1f}"
                else:
                    peer = results[("1MB", program)][name] * 1000
                    verdict = "ok" if v <= 2 * peer + 1 else "NO"
                    row += f" {f'{v:.1f} {v / peer:5.1f}x {verdict}':>22}"
        print(row)


if __name__ == "__main__":
    main()

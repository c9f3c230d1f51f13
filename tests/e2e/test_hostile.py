#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Hostile text on a real display: sources built to be hard to lay out, scroll and paint (a line
of 100 MB, ten million empty lines, every byte value, a megabyte of combining marks on one
letter, mixed right-to-left and left-to-right text, a line of a million emoji sequences, ten
megabytes of tabs). For each: "Do it" completes with the bytes rq54-copy writes; in both boxes
End, Home, Page Down, Ctrl+End, a click, a drag and a selection are each answered with a paint
within 50 ms; the end of the text shows ink, and so does every step the mouse wheel (with Shift)
takes to the right from there; the program does not end. Prints each case's worst and median
answer, the slowest wheel step and the window's peak memory (VmHWM).

    test_hostile.py --program build/RQ054 --copy build/rq54-copy --out DIR [unittest options]

The sources are made in the case's folder under DIR and removed when it ends; the figures are
also written to DIR/figures.txt.
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xsession import ME_DEST, ME_SOURCE, WindowProgram, centre, read, text_area, write  # noqa: E402

from Xlib import X, XK  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

PING_LIMIT = 0.050
WHEEL_STEPS = 6
MB = 1000 * 1000


def repeated(unit, size):
    return unit * max(1, size // len(unit))


def every_byte():
    # Every value but NUL many times over (the text ends at the first NUL), then a NUL and
    # every value once more, which must be dropped.
    return repeated(bytes(range(1, 256)), 1 * MB) + bytes(range(256))


# name: the source's bytes, made when the case runs.
CASES = {
    "line_100mb": lambda: repeated("banana Anna ñandú the quick brown fox ".encode(), 100 * MB) + b"THE END",
    "empty_lines_10m": lambda: b"\r\n" * 10_000_000 + b"THE END",
    "every_byte": every_byte,
    "combining_1mb": lambda: b"e" + "\u0301".encode() * 524_287,
    "rtl_ltr_1mb": lambda: repeated("שלום עולם hello مرحبا بالعالم world 123 ".encode(), 1 * MB),
    "emoji_zwj_1m": lambda: "\U0001F469\u200D\U0001F469\u200D\U0001F467".encode() * 1_000_000,
    "tabs_10mb": lambda: b"\t" * (10 * MB) + b"THE END",
}


def peak_memory_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return None


class Pointer:
    """Mouse input through XTEST from this process, so that no process start falls inside a
    measurement."""

    def __init__(self, session):
        self.s = session

    def move(self, x, y):
        xtest.fake_input(self.s.conn, X.MotionNotify, x=x, y=y)
        self.s.conn.flush()

    def button(self, number, press):
        xtest.fake_input(self.s.conn, X.ButtonPress if press else X.ButtonRelease, number)
        self.s.conn.flush()

    def key(self, keysym, press):
        code = self.s.conn.keysym_to_keycode(XK.string_to_keysym(keysym))
        xtest.fake_input(self.s.conn, X.KeyPress if press else X.KeyRelease, code)
        self.s.conn.flush()


class Program(WindowProgram):
    """The window program as this suite starts it."""

    def __init__(self, case):
        super().__init__(case, ARGS.program, ARGS.out)


class Hostile(unittest.TestCase):

    def run_case(self, name):
        data = CASES[name]()
        p = Program(self)
        src, dst = p.path("source.txt"), p.path("destination.txt")
        for big in (src, dst):
            self.addCleanup(lambda f=big: os.path.exists(f) and os.remove(f))
        write(src, data)
        expected = subprocess.run([ARGS.copy, src, "-"], capture_output=True, check=True).stdout
        del data

        done = p.copy_through(src, dst, expected, timeout=300)
        p.assert_no_other_window()

        pointer = Pointer(p.s)
        times = []
        slow = []

        wheel_times = []

        def answered(what, gesture, limited=True):
            # The answer to the second ping is the first that waits for the input and its paint
            # (see LargeFiles in test_window.py).
            start = time.perf_counter()
            gesture()
            p.sync(timeout=60)
            p.sync(timeout=60)
            took = time.perf_counter() - start
            (times if limited else wheel_times).append((took, what))
            print(f"  {name} {what}: answered a ping after {took * 1000:.1f} ms", file=sys.stderr)
            if limited and took > PING_LIMIT:
                slow.append(f"{what}: {took * 1000:.1f} ms")

        def keys(*names):
            return lambda: p.s.fake_keys(*(XK.string_to_keysym(k) for k in names))

        for box_name, box in (("meSource", ME_SOURCE), ("meDest", ME_DEST)):
            area = text_area(box)
            ox, oy = p.s.client_origin(p.wid)
            left, top = ox + area[0], oy + area[1]
            p.s.click_client(p.wid, *centre(box))
            p.sync(timeout=60)
            for gesture in (("End",), ("Home",), ("Next",), ("Control_L", "End")):
                answered(f"{box_name} {'+'.join(gesture)}", keys(*gesture))
            answered(f"{box_name} click", lambda: (pointer.move(left + area[2] // 2, top + area[3] // 2),
                                                  pointer.button(1, True), pointer.button(1, False)))

            def drag():
                pointer.move(left + 4, top + 4)
                pointer.button(1, True)
                for i in range(1, 9):
                    pointer.move(left + 4 + i * (area[2] - 8) // 8, top + 4 + i * (area[3] - 8) // 8)
                pointer.button(1, False)
            answered(f"{box_name} drag", drag)
            answered(f"{box_name} Control+End", keys("Control_L", "End"))
            answered(f"{box_name} Shift+Home", keys("Shift_L", "Home"))
            answered(f"{box_name} End", keys("End"))

            # The end of the text: its last characters show, and scrolling on to the right never
            # leaves the box empty (the scroll range ends where the line's drawing does).
            p.park_pointer()
            shot = os.path.join(p.workdir, f"{box_name}-end.png")
            p.s.save_png(shot, *p.frame_rect())
            with self.subTest(box=box_name, at="end"):
                self.assertTrue(p.grab(area).ink(), f"{box_name} shows nothing at the end of the text ({shot})")
            pointer.move(left + area[2] // 2, top + area[3] // 2)
            pointer.key("Shift_L", True)
            try:
                for step in range(1, WHEEL_STEPS + 1):
                    # Timed and printed, but not held to the limit: these steps are here for
                    # what they show.
                    answered(f"{box_name} Shift+wheel {step}", lambda: (pointer.button(5, True), pointer.button(5, False)),
                             limited=False)
                    if not p.grab(area).ink():
                        shot = os.path.join(p.workdir, f"{box_name}-wheel-{step}.png")
                        p.s.save_png(shot, *p.frame_rect())
                        with self.subTest(box=box_name, at=f"wheel step {step}"):
                            self.fail(f"{box_name} is empty after {step} Shift+wheel steps right of the end ({shot})")
                        break
            finally:
                pointer.key("Shift_L", False)
                p.sync()
            self.assertIsNone(p.proc.poll(), f"the program ended during {box_name}'s gestures")

        peak = peak_memory_kib(p.proc.pid)
        worst = max(times)
        summary = (f"{name}: 'Do it' done and painted after {done:.2f} s; answers: worst "
                   f"{worst[0] * 1000:.1f} ms ({worst[1]}), median {statistics.median(t for t, _ in times) * 1000:.1f} ms "
                   f"over {len(times)} gestures; Shift+wheel steps: worst {max(wheel_times)[0] * 1000:.1f} ms; "
                   f"peak memory (VmHWM) {peak / 1024:.0f} MiB")
        print(f"\n  {summary}", file=sys.stderr)
        # Kept beside the logs, since a passing run's output is not shown.
        with open(os.path.join(ARGS.out, "figures.txt"), "a") as f:
            print(summary, file=f)
        self.assertEqual(slow, [], f"not answering a ping within {PING_LIMIT * 1000:.0f} ms")
        self.assertEqual(read(dst), expected)
        p.quit()

    def test_line_100mb(self):
        self.run_case("line_100mb")

    def test_empty_lines_10m(self):
        self.run_case("empty_lines_10m")

    def test_every_byte(self):
        self.run_case("every_byte")

    def test_combining_1mb(self):
        self.run_case("combining_1mb")

    def test_rtl_ltr_1mb(self):
        self.run_case("rtl_ltr_1mb")

    def test_emoji_zwj_1m(self):
        self.run_case("emoji_zwj_1m")

    def test_tabs_10mb(self):
        self.run_case("tabs_10mb")


ARGS = None


def main():
    global ARGS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--copy", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.program = os.path.abspath(ARGS.program)
    ARGS.copy = os.path.abspath(ARGS.copy)
    ARGS.out = os.path.abspath(ARGS.out)
    shutil.rmtree(ARGS.out, ignore_errors=True)
    os.makedirs(ARGS.out)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

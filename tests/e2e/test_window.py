#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The window program used as a user uses it: on a real X display with a window manager,
through key presses and mouse clicks, judged by what the display and the files show.

    test_window.py --program build/RQ054 --out DIR [--copy build/rq54-copy] [--source-dir REPO]
                   [unittest options]

With RQ54_UPDATE_SCREENSHOT=1 in the environment the picture of the window after a "Do it"
also replaces docs/screenshot.png in the source tree.
"""

import argparse
import configparser
import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xsession import (BU_DOIT, BU_QUIT, CLIENT_H, CLIENT_W, ME_DEST, ME_SOURCE, SCREEN_H, SCREEN_W,  # noqa: E402
                      WindowProgram, centre, read, text_area, wait_file, write)

from Xlib import XK  # noqa: E402

ARGS = None
CAPTION = "RQ54, version 2 Aug 2011"


def massage(data):
    """What "Do it" makes of valid UTF-8 without NUL whose lines end in CR LF."""
    return data.replace(b"a", b"").replace(b"n", b"X")


class Program(WindowProgram):
    """The window program as this suite starts it."""

    def __init__(self, case, short_paths=False):
        super().__init__(case, ARGS.program, ARGS.out, short_paths=short_paths)


def assert_command_agrees(case, source, expected):
    """rq54-copy, given the same source, writes the same bytes as the window."""
    if ARGS.copy:
        out = subprocess.run([ARGS.copy, source, "-"], capture_output=True, check=True).stdout
        case.assertTrue(out == expected, f"rq54-copy wrote {len(out)} bytes that differ from the window's")


class Start(unittest.TestCase):

    def test_window_caption_place_size_icon_and_class(self):
        p = Program(self)
        s = p.s
        self.assertIn(f'_NET_WM_NAME(UTF8_STRING) = "{CAPTION}"', s.xprop(p.wid, "_NET_WM_NAME"))
        self.assertEqual(s.name_of(p.wid), CAPTION)

        info = s.xwininfo(p.wid)
        self.assertEqual((int(info["Width"]), int(info["Height"])), (CLIENT_W, CLIENT_H))
        extents = s.frame_extents(p.wid)
        self.assertIsNotNone(extents, "the window manager set no _NET_FRAME_EXTENTS")
        x, y = s.client_origin(p.wid)
        left, _right, top, _bottom = extents
        self.assertEqual((x - left, y - top), (SCREEN_W // 2 - CLIENT_W // 2, SCREEN_H // 3 - CLIENT_H // 2),
                         f"outer frame's top-left corner (client at {x},{y}, frame extents {extents})")

        sizes, well_formed = s.icon_sizes(p.wid)
        self.assertTrue(well_formed, "_NET_WM_ICON does not split into whole pictures")
        self.assertEqual(sorted(sizes), sorted((n, n) for n in (256, 128, 64, 48, 32, 16)))

        wm_class = s.xprop(p.wid, "WM_CLASS")
        self.assertIn('WM_CLASS(STRING) = "rq54", "RQ54"', wm_class)
        if ARGS.source_dir:
            entry = configparser.ConfigParser(interpolation=None)
            entry.optionxform = str
            entry.read(os.path.join(ARGS.source_dir, "resources", "org.rq54.RQ54.desktop"))
            self.assertEqual(entry["Desktop Entry"]["StartupWMClass"], "RQ54")
        p.quit()


class KeysAtStart(unittest.TestCase):
    """Right after start the focus is on Quit."""

    def test_keys_that_end_the_program(self):
        for keys in ("space", "Return", "q", "alt+q"):
            with self.subTest(keys=keys):
                p = Program(self)
                p.s.key(keys)
                self.assertEqual(p.exit_code(), 0)
                p.s.close()

    def test_ways_of_closing_the_window(self):
        def close_box(p):
            # openbox's default theme puts the close button at the right end of the title bar.
            x, y, w, _h = p.frame_rect()
            left, right, top, _bottom = p.s.frame_extents(p.wid)
            p.s.click(x + w - right - 9, y + top // 2)

        ways = {
            "close box clicked": close_box,
            "WM_DELETE_WINDOW": lambda p: p.s.delete_window(p.wid),
            "window manager's close (_NET_CLOSE_WINDOW)": lambda p: p.s.close_through_wm(p.wid),
            # Sent in one go: openbox missed its Alt+F4 binding about one time in five when
            # xdotool spaced the events out, with any Qt window, while the window manager's own
            # close above never failed.
            "Alt+F4": lambda p: p.s.fake_keys(XK.XK_Alt_L, XK.XK_F4),
        }
        for name, close in ways.items():
            with self.subTest(way=name):
                p = Program(self)
                close(p)
                self.assertEqual(p.exit_code(), 0)
                p.s.close()

    def test_tab_moves_among_the_enabled_buttons_only(self):
        # Quit, Source, Destination and round again: "Do it" is disabled and the boxes are out
        # of the Tab order.
        for tabs, opens in ((1, "Open existing file"), (2, "Save file as"), (3, None)):
            with self.subTest(tabs=tabs):
                p = Program(self)
                p.s.key(*["Tab"] * tabs, "space")
                if opens is None:
                    self.assertEqual(p.exit_code(), 0)
                else:
                    p.check_alive(lambda: p.s.find_window(p.proc, opens))
                p.s.close()

    def test_escape_does_nothing(self):
        p = Program(self)
        p.s.key("Escape")
        p.sync()
        time.sleep(0.3)
        self.assertIsNone(p.proc.poll(), "Esc ended the program")
        self.assertIn(p.wid, p.s.clients())
        p.assert_no_other_window()
        p.quit()


class WholeUse(unittest.TestCase):

    SOURCE = b"\xef\xbb\xbfbanana\r\nAnna\r\nsa\xe9ns souci\r\nNaN\r\n\r\nend"
    EXPECTED = b"\xef\xbb\xbfbXX\r\nAXX\r\ns?Xs souci\r\nNN\r\n\r\neXd\r\n"

    def test_destination_first_then_source_then_do_it_twice(self):
        p = Program(self, short_paths=True)
        src, dst = p.path("source.txt"), p.path("destination.txt")
        write(src, self.SOURCE)
        p.park_pointer()
        locked = p.grab(BU_DOIT)

        p.click(BU_DOIT)
        p.choose("alt+d", "Save file as", dst)
        p.click(BU_DOIT)
        p.park_pointer()
        self.assertEqual(p.grab(BU_DOIT).differing_pixels(locked), 0,
                         '"Do it" looks different with only the destination chosen')
        p.assert_no_other_window()
        self.assertFalse(os.path.exists(dst), '"Do it" wrote before a source was chosen')

        p.choose("alt+s", "Open existing file", src)
        p.park_pointer()
        self.assertGreater(p.grab(BU_DOIT).differing_pixels(locked), 20,
                           '"Do it" still looks disabled with both files chosen')
        p.click(BU_DOIT)
        wait_file(dst, self.EXPECTED)
        self.assertEqual(read(src), self.SOURCE)
        assert_command_agrees(self, src, self.EXPECTED)
        p.park_pointer()
        self.keep_screenshot(p)

        changed = b"Banana bread\r\nno nuts\r\n"
        write(src, changed)
        p.click(BU_DOIT)
        wait_file(dst, b"BXX bred\r\nXo Xuts\r\n")
        p.assert_no_other_window()
        p.quit()

    def test_source_first_and_the_same_file_as_destination(self):
        p = Program(self)
        both = p.path("both.txt")
        write(both, b"banana\r\nAnna")
        p.choose("alt+s", "Open existing file", both)
        p.click(BU_DOIT)
        p.assert_no_other_window()
        self.assertEqual(read(both), b"banana\r\nAnna", '"Do it" acted with only the source chosen')

        p.choose("alt+d", "Save file as", both)
        p.click(BU_DOIT)
        wait_file(both, b"bXX\r\nAXX\r\n")

        # D presses Destination also once "Do it" is enabled; a cancelled dialog keeps the path.
        dlg = p.dialog("alt+d", "Save file as")
        p.s.key("Escape")
        p.s.wait_gone(dlg)
        p.s.wait_active(p.wid)
        write(both, b"nanny\r\n")
        p.click(BU_DOIT)
        wait_file(both, b"XXXy\r\n")
        p.quit()

    def keep_screenshot(self, p):
        x, y, w, h = p.frame_rect()
        shot = os.path.join(ARGS.out, "screenshot.png")
        p.s.save_png(shot, x, y, w, h)
        if os.environ.get("RQ54_UPDATE_SCREENSHOT") == "1" and ARGS.source_dir:
            shutil.copyfile(shot, os.path.join(ARGS.source_dir, "docs", "screenshot.png"))


class FileDialogs(unittest.TestCase):

    def test_enter_on_a_completed_name_leaves_nothing_behind(self):
        # Typing the name of an existing file makes the name field show its completion list;
        # Enter confirms the dialog, and nothing of it may stay on screen holding the keyboard.
        p = Program(self)
        src = p.path("source.txt")
        write(src, b"banana\r\n")
        p.choose("alt+s", "Open existing file", src, dismiss_completion=False)
        p.sync()
        time.sleep(0.5)
        left = [(hex(w), p.s.xwininfo(w).get("Width"), p.s.xwininfo(w).get("Height")) for w in p.s.popups_of(p.proc)]
        self.assertEqual(left, [], "a popup of the closed dialog is still on screen")
        # What the user sees of it: the next key reaches the window.
        p.dialog("alt+d", "Save file as")


class Failures(unittest.TestCase):

    def test_source_removed_after_it_was_chosen(self):
        p = Program(self)
        src, dst = p.path("gone.txt"), p.path("kept.txt")
        write(src, b"banana\r\n")
        kept = b"the destination as it was\r\n"
        write(dst, kept)
        p.choose("alt+s", "Open existing file", src)
        p.choose("alt+d", "Save file as", dst)
        os.remove(src)

        p.click(BU_DOIT)
        box = p.report()
        self.assertEqual(p.s.transient_for(box), p.wid, "the report is not a box over the main window")
        p.s.wait_active(box)
        self.assertEqual(read(dst), kept)

        # The main window takes no input while the report is up.
        p.s.click_client(p.wid, *centre(BU_QUIT))
        time.sleep(0.3)
        self.assertIsNone(p.proc.poll(), "Quit in the main window worked while the report was up")
        self.assertIn(box, p.windows())
        p.s.xdotool("windowactivate", str(box))
        p.s.wait_active(box)

        p.s.key("Return")
        p.s.wait_gone(box)
        p.s.wait_active(p.wid)
        self.assertIsNone(p.proc.poll(), "OK in the report ended the program")
        self.assertEqual(read(dst), kept)

        p.click(BU_DOIT)
        box = p.report()
        p.s.wait_active(box)
        p.s.key("Escape")
        self.assertEqual(p.exit_code(), 0)
        self.assertEqual(read(dst), kept)


class Typing(unittest.TestCase):

    def test_typing_into_the_destination_box_is_discarded_by_do_it(self):
        p = Program(self)
        src, dst = p.path("source.txt"), p.path("destination.txt")
        write(src, b"banana\r\n")
        p.copy_through(src, dst, b"bXX\r\n")

        p.click(ME_DEST)
        p.park_pointer()
        before = p.grab(text_area(ME_DEST))
        # Letters that press buttons elsewhere are text inside the box.
        p.s.type("quit source dest")
        p.sync()
        self.assertIsNone(p.proc.poll(), "typing into the destination box ended the program")
        p.assert_no_other_window()
        # More than a blinking caret's worth of change: the typed text shows.
        self.assertGreater(p.grab(text_area(ME_DEST)).differing_pixels(before), 60,
                           "the destination box did not take the typing")

        # Enter inside the box presses no button ("Do it" would rewrite the file).
        write(dst, b"stale\r\n")
        p.s.key("Return")
        p.sync()
        time.sleep(0.3)
        self.assertEqual(read(dst), b"stale\r\n", "Enter in the destination box pressed \"Do it\"")
        p.assert_no_other_window()

        p.click(BU_DOIT)
        wait_file(dst, b"bXX\r\n")
        p.quit()


class LargeFiles(unittest.TestCase):
    """100 MB sources: "Do it" completes, and the boxes stay responsive to moving keys."""

    SIZE = 100 * 1000 * 1000
    KEYS = (("End",), ("Home",), ("Control_L", "End"), ("Next",))
    PING_LIMIT = 0.050

    @staticmethod
    def make(line_end):
        parts, size, i = [], 0, 0
        while size < LargeFiles.SIZE:
            line = b"%07d banana Anna \xc3\xb1and\xc3\xba the quick brown fox%s" % (i, line_end)
            parts.append(line)
            size += len(line)
            i += 1
        parts.append(b"last line: THE END")
        return b"".join(parts)

    def test_crlf_lines(self):
        self.run_large(self.make(b"\r\n"), "crlf")

    def test_lf_only_is_one_line(self):
        self.run_large(self.make(b"\n"), "lf")

    def run_large(self, data, tag):
        expected = massage(data) + b"\r\n"
        p = Program(self)
        src, dst = p.path("large.txt"), p.path("large-out.txt")
        write(src, data)
        for big in (src, dst):
            self.addCleanup(lambda f=big: os.path.exists(f) and os.remove(f))
        took = p.copy_through(src, dst, expected, timeout=300)
        print(f"\n  {tag}: 'Do it' on {len(data)} bytes done and painted after {took:.2f} s", file=sys.stderr)
        p.assert_no_other_window()

        slow = []
        self.assertNotIn(0, [XK.string_to_keysym(k) for keys in self.KEYS for k in keys])
        for box_name, box in (("meSource", ME_SOURCE), ("meDest", ME_DEST)):
            p.s.click_client(p.wid, *centre(box))
            p.sync(timeout=60)
            for keys in self.KEYS:
                # Qt answers a ping as soon as it reads it, before the input events read in
                # the same batch reach the widgets, and paints only in the next turn of its
                # event loop; so the answer to a second ping, sent once the first is
                # answered, is the first that waits for the key and its repaint.
                start = time.perf_counter()
                p.s.fake_keys(*(XK.string_to_keysym(k) for k in keys))
                p.sync(timeout=60)
                p.sync(timeout=60)
                took = time.perf_counter() - start
                print(f"  {tag} {box_name} {'+'.join(keys)}: answered a ping after {took * 1000:.1f} ms",
                      file=sys.stderr)
                if took > self.PING_LIMIT:
                    slow.append(f"{box_name} {'+'.join(keys)}: {took * 1000:.0f} ms")

            # The caret is at the end of the text: its last characters must show.
            p.park_pointer()
            area = text_area(box)
            shot = os.path.join(p.workdir, f"{box_name}-end.png")
            p.s.save_png(shot, *p.frame_rect())
            ink = p.grab(area).ink()
            columns = {x for x, _ in ink}
            rows = {y for _, y in ink}
            with self.subTest(box=box_name):
                self.assertGreater(len(columns), 25, f"{box_name} shows no text at the end of the text ({shot})")
                self.assertGreater(len(rows), 5, f"{box_name} shows no text at the end of the text ({shot})")
                self.assertLess(len(ink), area[2] * area[3] // 3, f"{box_name} is mostly dark ({shot})")

        self.assertEqual(slow, [], f"not answering a ping within {self.PING_LIMIT * 1000:.0f} ms after a key")
        self.assertEqual(read(dst), expected)
        assert_command_agrees(self, src, expected)
        p.quit()


class BusyDoIt(unittest.TestCase):
    """A "Do it" of a few hundred MB: the window answers the window manager throughout, shows the
    busy pointer from the start, and takes no input until it is done."""

    SIZE = 300 * 1000 * 1000
    PING_LIMIT = 0.050
    CURSOR_LIMIT = 0.100
    # Client coordinates clear of every component, where the window's own pointer shows.
    BARE = (300, 112)

    def test_pings_answered_busy_pointer_and_no_input_meanwhile(self):
        p = Program(self)
        s = p.s
        s.conn.xfixes_query_version()
        line = b"banana Anna \xc3\xb1and\xc3\xba the quick brown fox jumps over the lazy dog\r\n"
        data = line * (self.SIZE // len(line))
        expected = massage(data)
        src, dst = p.path("large.txt"), p.path("large-out.txt")
        write(src, data)
        for big in (src, dst):
            self.addCleanup(lambda f=big: os.path.exists(f) and os.remove(f))
        p.choose("alt+s", "Open existing file", src)
        p.choose("alt+d", "Save file as", dst)

        ox, oy = s.client_origin(p.wid)
        s.xdotool("mousemove", str(ox + self.BARE[0]), str(oy + self.BARE[1]))
        p.sync()
        idle_cursor = s.conn.xfixes_get_cursor_image(s.root).cursor_image
        # From Quit, three Tabs reach "Do it"; Space presses it when released.
        for _ in range(3):
            s.fake_keys(XK.XK_Tab)
        p.sync()
        started = time.perf_counter()
        s.fake_keys(XK.XK_space)

        busy_after = None
        pings, sent_quit = [], False
        while not (os.path.exists(dst) and os.stat(dst).st_size == len(expected)):
            if busy_after is None and s.conn.xfixes_get_cursor_image(s.root).cursor_image != idle_cursor:
                busy_after = time.perf_counter() - started
            pings.append(p.sync(timeout=30))
            if not sent_quit and busy_after is not None:
                # Alt+Q and a click on Quit: neither may act, now or once the action is over.
                s.fake_keys(XK.XK_Alt_L, XK.XK_q)
                s.click_client(p.wid, *centre(BU_QUIT))
                s.xdotool("mousemove", str(ox + self.BARE[0]), str(oy + self.BARE[1]))
                sent_quit = True
            self.assertLess(time.perf_counter() - started, 240, '"Do it" did not end')
        took = time.perf_counter() - started
        p.sync(timeout=60)
        print(f"\n  'Do it' on {len(data)} bytes: {took:.2f} s, {len(pings)} pings, worst "
              f"{max(pings) * 1000:.1f} ms, busy pointer after {(busy_after or 0) * 1000:.0f} ms", file=sys.stderr)
        if os.environ.get("RQ54_PINGS"):
            print("  pings (ms):", [round(x * 1000, 1) for x in pings], file=sys.stderr)
        self.assertIsNotNone(busy_after, "the pointer never changed during the action")
        self.assertLess(busy_after, self.CURSOR_LIMIT, "the busy pointer came late")
        self.assertGreater(len(pings), 3, "too few pings fell inside the action to tell")
        self.assertLess(max(pings), self.PING_LIMIT, f"pings during the action: {[round(x * 1000) for x in pings]} ms")
        time.sleep(0.3)
        p.sync()
        self.assertIsNone(p.proc.poll(), "input given during the action ended the program")
        self.assertEqual(s.conn.xfixes_get_cursor_image(s.root).cursor_image, idle_cursor,
                         "the busy pointer stayed after the action")
        p.assert_no_other_window()
        self.assertEqual(read(dst), expected)
        p.quit()


def main():
    global ARGS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--copy", help="rq54-copy, to compare with the window")
    parser.add_argument("--source-dir")
    ARGS, rest = parser.parse_known_args()
    ARGS.program = os.path.abspath(ARGS.program)
    ARGS.out = os.path.abspath(ARGS.out)
    shutil.rmtree(ARGS.out, ignore_errors=True)
    os.makedirs(ARGS.out)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What a screen reader says of the window, side by side with what it says of Qt's stock widgets
(the peer program, rq54-stock-peer) in the same run, and against the text itself.

The screen reader is Orca on a display of its own with a session bus of its own, its speech off
(a speech dispatcher of its own would hang it) and its debug log on: every utterance it would
speak is a SPEECH OUTPUT line of that log. Keys go through the X server as a user's would.

    test_orca.py --program build/RQ054 --peer build/tests/e2e/rq54-stock-peer --out DIR [unittest options]
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xsession import Timeout, XSession, _popen, _stop, wait_for  # noqa: E402
from test_atspi import start_session_bus  # noqa: E402

ARGS = None
CAPTION = "RQ54, version 2 Aug 2011"
PEER_CAPTION = "Stock peer"
REPORT_CAPTION = "RQ54"
# The boxes' places in either window (client coordinates of a point on the first line).
LEFT_BOX = (30, 160)
RIGHT_BOX = (244, 160)

_UTTERANCE = re.compile(r"SPEECH OUTPUT: '(.*?)'\s*(?:\{[^\n]*\})?\s*\n(?=\d\d:\d\d:\d\d\.\d+ - |\Z)", re.S)


def massage(text):
    return text.replace("a", "").replace("n", "X")


def normal(utterance):
    """An utterance as its words: white space as one space, without the full stop Orca ends
    a phrase with."""
    words = " ".join(utterance.split())
    return words[:-1] if words.endswith(".") else words


class Orca:
    """Orca with its own settings folder, speech off and every utterance in its debug log."""

    def __init__(self, workdir, env):
        self.log = os.path.join(workdir, "orca-debug.log")
        prefs = os.path.join(workdir, "orca-settings")
        os.mkdir(prefs)
        quiet = {"enableSpeech": False, "enableBraille": False, "enableSound": False,
                 "enableKeyEcho": False, "enableEchoByCharacter": False, "enableEchoByWord": False}
        with open(os.path.join(prefs, "user-settings.conf"), "w") as f:
            json.dump({"general": quiet, "profiles": {"default": dict(quiet, profile=["Default", "default"])},
                       "pronunciations": {}, "keybindings": {}}, f)
        with open(os.path.join(workdir, "orca.out"), "ab") as out:
            self.proc = _popen(["orca", "-u", prefs, "--debug-file", self.log], env=env, stdout=out, stderr=out)
        wait_for("Orca to start", lambda: "About to launch Orca" in self._read(), timeout=30)
        self.idle(1.0)

    def _size(self):
        try:
            return os.path.getsize(self.log)
        except FileNotFoundError:
            return 0

    def _read(self, start=0):
        """The log from byte start on (read only from there: the log grows to tens of MB, and
        reading it whole again and again would slow the screen reader down)."""
        try:
            with open(self.log, "rb") as f:
                f.seek(start)
                return f.read().decode("utf-8", errors="replace")
        except FileNotFoundError:
            return ""

    def close(self):
        _stop(self.proc)

    def idle(self, quiet=0.6, limit=30.0):
        """Waits until Orca has logged nothing for quiet seconds: it works through its events
        in its own time, and what it says for one step must not count for the next."""
        size, last, began = self._size(), time.monotonic(), time.monotonic()
        while time.monotonic() - last < quiet and time.monotonic() - began < limit:
            time.sleep(0.05)
            now = self._size()
            if now != size:
                size, last = now, time.monotonic()

    def said(self, action, settle=0.8, first=8.0, ending=None):
        """Does action and returns what Orca said for it: the utterances logged from then on,
        once the first has come (or, given ending, once they end so; waiting up to first
        seconds) and Orca has been idle for settle seconds."""
        self.idle()
        start = self._size()
        action()
        began = time.monotonic()

        def heard():
            return [normal(u) for u in _UTTERANCE.findall(self._read(start))]
        while time.monotonic() - began < first:
            if (heard()[-len(ending):] == ending) if ending else heard():
                break
            time.sleep(0.1)
        self.idle(settle)
        return heard()


class Session:
    """Xvfb, openbox, a session bus with AT-SPI and Orca, shared by the tests of this module."""

    def __init__(self):
        self.workdir = tempfile.mkdtemp(prefix="orca-", dir=ARGS.out)
        self.x = XSession(self.workdir)
        self.bus = self.orca = None
        try:
            self.bus, address = start_session_bus(self.workdir, self.x.env)
            self.x.env.update(DBUS_SESSION_BUS_ADDRESS=address, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                              QT_ACCESSIBILITY="1")
            self.orca = Orca(self.workdir, self.x.env)
        except BaseException:
            self.close()
            raise

    def close(self):
        for proc in (self.orca, ):
            if proc is not None:
                proc.close()
        if self.bus is not None:
            _stop(self.bus)
        self.x.close()


class Program:
    """The window, or its stock peer, on the module's display."""

    def __init__(self, case, program, caption):
        self.case, self.caption = case, caption
        self.x, self.orca = SESSION.x, SESSION.orca
        self.files = tempfile.mkdtemp(prefix=case.id().rsplit(".", 1)[-1] + "-", dir=SESSION.workdir)
        name = os.path.basename(self.files) + "-" + os.path.basename(program)
        # Orca tells the new window once it is up; that is no part of any case.
        self.said_at_start = self.orca.said(lambda: self._start(program, name))
        case.addCleanup(_stop, self.proc)

    def _start(self, program, name):
        self.proc = self.x.start(program, cwd=self.files, log_name=name + ".log")
        self.wid = self.x.main_window(self.proc)

    def path(self, name):
        return os.path.join(self.files, name)

    def said(self, *keys, settle=0.8, first=8.0, ending=None):
        def press():
            self.x.key(*keys)
            self.x.ping(self.wid)
        return self.orca.said(press, settle, first, ending)

    def choose(self, key, title, path, escape_completion=True):
        """Opens a file dialog by its key, types the path and confirms it with Enter; returns
        what Orca said as the dialog closed. Unless told otherwise the completion list that an
        existing name brings up is closed with Esc first."""
        self.x.key(key)
        dlg = self.x.find_window(self.proc, title)
        self.x.wait_active(dlg)
        self.x.key("ctrl+a")
        self.x.type(path)
        self.x.ping(dlg)
        if escape_completion and os.path.exists(path):
            try:
                wait_for("the completion list", lambda: self.x.popups_of(self.proc), timeout=2.0)
                self.x.key("Escape")
                wait_for("the completion list to close", lambda: not self.x.popups_of(self.proc))
            except Timeout:
                pass
        said = self.orca.said(lambda: self.x.key("Return"))
        self.x.wait_gone(dlg)
        return said

    def click(self, point, settle=0.8, first=8.0, ending=None):
        return self.orca.said(lambda: self.x.click_client(self.wid, *point), settle, first, ending)

    def load(self, text):
        """Chooses a source holding text (lines joined by CR LF) and a new destination, and
        presses Do it."""
        with open(self.path("t1.txt"), "w", encoding="utf-8", newline="") as f:
            f.write(text.replace("\n", "\r\n") + "\r\n")
        self.choose("alt+s", "Open existing file", self.path("t1.txt"))
        self.choose("alt+d", "Save file as", self.path("out.txt"))
        self.x.click_client(self.wid, 53, 132)  # Do it, which has no working key letter
        wait_for("the destination", lambda: os.path.exists(self.path("out.txt")), timeout=30)
        self.x.ping(self.wid)
        self.orca.idle(2.0)


def both(case):
    """The window and its stock peer, one after the other (never both at once, which would
    leave the screen reader between two windows)."""
    for program, caption in ((ARGS.program, CAPTION), (ARGS.peer, PEER_CAPTION)):
        p = Program(case, program, caption)
        yield p
        _stop(p.proc)


def lines_of(text):
    return text.split("\n")


def flat(steps):
    """What was said over a run of steps, in order: the screen reader says a step's words in
    its own time, so they may come in the next step's turn."""
    return [u for step in steps for u in (step[1] if isinstance(step, tuple) else step)]


class Buttons(unittest.TestCase):
    def test_tab_reads_each_button_then_its_path(self):
        heard = {}
        for p in both(self):
            with open(p.path("t1.txt"), "w") as f:
                f.write("x\r\n")
            p.choose("alt+s", "Open existing file", p.path("t1.txt"))
            p.choose("alt+d", "Save file as", p.path("out.txt"))
            endings = [["Source push button", p.path("t1.txt")], ["Destination push button", p.path("out.txt")],
                       ["Do it push button"]]
            heard[p.caption] = [[u.replace(p.files, "FILES") for u in p.said("Tab", ending=e)] for e in endings]
        # The peer's Do it is at times told too late to count here; the file buttons are the point.
        self.assertEqual(flat(heard[CAPTION])[:4], flat(heard[PEER_CAPTION])[:4])
        self.assertEqual(flat(heard[CAPTION]), ["Source push button", "FILES/t1.txt", "Destination push button",
                                                "FILES/out.txt", "Do it push button"])


TEXT = "line one\nline two\n--- third words, and more\n\nlast"


class Boxes(unittest.TestCase):
    """Into each box, and the caret by character, word and line, as Qt's own editor reads."""

    def test_click_into_each_box_reads_the_line(self):
        heard = {}
        for p in both(self):
            p.load(TEXT)
            heard[p.caption] = [p.click(LEFT_BOX, ending=["line one"]), p.click(RIGHT_BOX, ending=[massage("line one")])]
        self.assertEqual(flat(heard[CAPTION]), flat(heard[PEER_CAPTION]))
        self.assertEqual(heard[CAPTION][0][-1], "line one")
        self.assertEqual(heard[CAPTION][1][-1], massage("line one"))

    def test_caret_by_character_word_and_line(self):
        keys = ["Right", "Right", "ctrl+Right", "ctrl+Right", "Down", "Down", "End", "ctrl+Left", "Up",
                "Home", "shift+Right", "shift+End"]
        heard = {}
        for p in both(self):
            p.load(TEXT)
            p.click(RIGHT_BOX, ending=[massage("line one")])
            heard[p.caption] = [(key, p.said(key)) for key in keys]
        self.assertEqual(flat(heard[CAPTION]), flat(heard[PEER_CAPTION]))

    def test_a_long_line_is_read_whole(self):
        words = " ".join(f"word{i:05d}" for i in range(2000))[:19929]
        heard = {}
        for p in both(self):
            p.load(words + "\nnext")
            started = time.monotonic()
            said = p.click(RIGHT_BOX, settle=2.0, first=30, ending=[normal(massage(words))])
            heard[p.caption] = said
            print(f"{p.caption}: the long line read in {time.monotonic() - started:.2f} s (settling included)",
                  file=sys.stderr)
        self.assertEqual(heard[CAPTION], heard[PEER_CAPTION])
        self.assertEqual(heard[CAPTION][-1], normal(massage(words)))


class SayAll(unittest.TestCase):
    def say_all(self, text):
        heard = {}
        for p in both(self):
            p.load(text)
            first = normal(massage(lines_of(text)[0]))
            p.click(RIGHT_BOX, ending=[first])
            p.said("ctrl+Home")
            heard[p.caption] = p.said("KP_Add", settle=3.0, first=120, ending=[normal(massage(lines_of(text)[-1]))])
        return heard

    def test_a_box_of_a_few_hundred_lines(self):
        text = "\n".join(f"row {i} of some words" for i in range(300))
        heard = self.say_all(text)
        self.assertEqual(heard[CAPTION], [normal(massage(line)) for line in lines_of(text)])
        self.assertEqual(heard[CAPTION], heard[PEER_CAPTION])

    def test_a_text_much_larger_than_what_is_read_at_once(self):
        # 135,000 characters: read from its first character to its last.
        text = "\n".join(f"{i:05d} " + "some words here " * 13 for i in range(600))
        heard = self.say_all(text)
        self.assertEqual(heard[CAPTION][:2], [normal(massage(line)) for line in lines_of(text)[:2]])
        self.assertEqual(heard[CAPTION], [normal(massage(line)) for line in lines_of(text)])


class Dialogs(unittest.TestCase):
    def test_save_dialog_on_an_existing_file_and_back(self):
        p = Program(self, ARGS.program, CAPTION)
        with open(p.path("t1.txt"), "w") as f:
            f.write("x\r\n")
        p.choose("alt+s", "Open existing file", p.path("t1.txt"))
        for attempt in range(3):
            # From Destination, as a user tabbing to it would; Enter takes the completion.
            shown = p.path("t1.txt") if attempt else "(destination file not yet specified)"
            p.said("Tab", "Tab", ending=["Destination push button", shown])
            p.x.key("space")
            dlg = p.x.find_window(p.proc, "Save file as")
            p.x.wait_active(dlg)
            p.x.key("ctrl+a")
            p.x.type(p.path("t1.txt"))
            try:
                wait_for("the completion list", lambda: p.x.popups_of(p.proc), timeout=2.0)
            except Timeout:
                pass
            said = p.said("Return", first=10, ending=["Destination push button", p.path("t1.txt")])
            p.x.wait_gone(dlg)
            self.assertEqual(p.x.active_window(), p.wid)
            self.assertEqual(said[-2:], ["Destination push button", p.path("t1.txt")], f"attempt {attempt}")
            self.assertEqual(p.said("Tab", ending=["Do it push button"]), ["Do it push button"], f"attempt {attempt}")
            p.said("shift+Tab", "shift+Tab", "shift+Tab", ending=["Quit push button"])


class Report(unittest.TestCase):
    def test_the_error_report_is_read_and_the_window_after_it(self):
        p = Program(self, ARGS.program, CAPTION)
        missing = p.path("missing.txt")
        p.choose("alt+s", "Open existing file", missing)
        p.choose("alt+d", "Save file as", p.path("out.txt"))
        said = p.click((53, 132), settle=1.5, ending=[])
        text = " ".join(said)
        self.assertIn(f'Unable to open file "{missing}"', text)
        self.assertIn("Press OK to ignore and risk data corruption", text)
        self.assertIn("Press Cancel to kill the program", text)
        said = p.said("Return", first=10, ending=["Do it push button"])
        self.assertEqual(said[-1:], ["Do it push button"])


SESSION = None


def setUpModule():
    global SESSION
    others = subprocess.run(["pgrep", "-x", "orca"], capture_output=True, text=True).stdout.split()
    if others:
        # Orca refuses to start while another one of the same user runs.
        raise unittest.SkipTest(f"another Orca is running (pids {' '.join(others)})")
    SESSION = Session()


def tearDownModule():
    if SESSION is not None:
        SESSION.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.program = os.path.abspath(ARGS.program)
    ARGS.peer = os.path.abspath(ARGS.peer)
    ARGS.out = os.path.abspath(ARGS.out)
    shutil.rmtree(ARGS.out, ignore_errors=True)
    os.makedirs(ARGS.out)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

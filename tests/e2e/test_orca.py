#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""What a screen reader says of the window, side by side with what it says of Qt's stock widgets
(the peer program, rq54-stock-peer) in the same run, and against the text itself.

The screen reader is Orca on a display of its own with a session bus of its own, its speech off
(a speech dispatcher of its own would hang it) and its debug log on: every utterance it would
speak is a SPEECH OUTPUT line of that log. Keys go through the X server as a user's would.

Orca works through its events in its own time, seconds late on a busy machine, so no step waits
a fixed time: each waits, with a generous deadline, for the words it expects (for the peer, which
is the model, for any words) and then for Orca to say nothing more for a moment. The peer goes
first in a case; what it said at each step is what the window's step waits for. A click is
released only once Orca has handled its press, and a step after "Do it" waits for the window to
take input again.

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
# The boxes' places in either window (client coordinates of a point on the first line).
LEFT_BOX = (30, 160)
RIGHT_BOX = (244, 160)
DO_IT = (53, 132)

# How long a step may wait for its words (a loaded two-core machine makes Orca tens of seconds
# late at worst), and the silence after which Orca is taken to have said all it will for a step.
WITHIN = 90.0
SETTLE = 1.0

# Orca opens its debug log with Python's default buffering, so the last few kilobytes of what it
# said reach the file only once it logs that much more: a step's last words would show up in the
# next step, or, when nothing follows, never. It is started through this shim, which opens that one
# file line-buffered and leaves Orca otherwise as it is.
_LINE_BUFFERED_ORCA = r"""
import builtins, runpy, sys
log, orca = sys.argv[1], sys.argv[2]
_open = builtins.open
def _open_log_line_buffered(file, mode="r", *args, **kwargs):
    if file == log and "w" in mode and not args:
        kwargs.setdefault("buffering", 1)
    return _open(file, mode, *args, **kwargs)
builtins.open = _open_log_line_buffered
sys.argv = [orca] + sys.argv[3:]
runpy.run_path(orca, run_name="__main__")
"""

_RECORD_START = re.compile(rb"\n(?=\d\d:\d\d:\d\d\.\d+ - )")
_RECORD_SPLIT = re.compile(r"\n(?=\d\d:\d\d:\d\d\.\d+ - )")
_UTTERANCE_END = re.compile(r"'\s*(\{[^\n]*\})?\s*$")
_PRESS_HANDLED = b"^^^^^ PROCESS OBJECT EVENT mouse:button:1p ^^^^^"


def massage(text):
    return text.replace("a", "").replace("n", "X")


def normal(utterance):
    """An utterance as its words: white space as one space, without the full stop Orca ends
    a phrase with."""
    words = " ".join(utterance.split())
    return words[:-1] if words.endswith(".") else words


def holds(said, expected):
    """Whether the utterances said hold expected as a run in a row."""
    n = len(expected)
    return any(said[i:i + n] == expected for i in range(len(said) - n + 1))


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
        self.heard = []  # every utterance so far, as its words
        self.events = 0  # the events of the programs Orca has taken in so far
        self.presses = 0  # the presses of a mouse button Orca has handled so far
        self._read_to, self._pending, self._launched, self._press_tail = 0, b"", False, b""
        self._last_heard = self._last_grown = time.monotonic()
        orca = shutil.which("orca")
        with open(os.path.join(workdir, "orca.out"), "ab") as out:
            self.proc = _popen([sys.executable, "-c", _LINE_BUFFERED_ORCA, self.log, orca, "-u", prefs,
                                "--debug-file", self.log], env=env, stdout=out, stderr=out)
        wait_for("Orca to start", lambda: self._poll() or self._launched or self.proc.poll() is not None,
                 timeout=WITHIN, interval=0.1)
        if self.proc.poll() is not None:
            raise RuntimeError(f"Orca ended at its start; see {workdir}/orca.out")
        self.quiet()

    def _poll(self):
        """Takes in what the log has grown by: its complete records (the log grows to tens of MB,
        so it is read only from where the last look ended)."""
        try:
            with open(self.log, "rb") as f:
                f.seek(self._read_to)
                new = f.read()
        except FileNotFoundError:
            return
        if new:
            self._read_to += len(new)
            self._pending += new
            self._last_grown = time.monotonic()
            # Counted as soon as its line is in: Orca may log nothing more for a long while
            # after, which would leave the record it ends incomplete.
            seen = self._press_tail + new
            self.presses += seen.count(_PRESS_HANDLED)
            self._press_tail = seen[-len(_PRESS_HANDLED) + 1:]
        # A record is complete once the next one has begun.
        ends = [m.end() for m in _RECORD_START.finditer(self._pending)]
        if not ends:
            return
        complete, self._pending = self._pending[:ends[-1]], self._pending[ends[-1]:]
        text = complete.decode("utf-8", errors="replace")
        if not self._launched and "About to launch Orca" in text:
            self._launched = True
        self.events += text.count(" - EVENT MANAGER: object:")
        for record in _RECORD_SPLIT.split(text):
            head, sep, body = record.partition(" - SPEECH OUTPUT: '")
            if not sep or "\n" in head:
                continue
            lines = body.split("\n")
            for i, line in enumerate(lines):
                m = _UTTERANCE_END.search(line)
                if m:
                    self.heard.append(normal("\n".join(lines[:i] + [line[:m.start()]])))
                    self._last_heard = time.monotonic()
                    break

    def close(self):
        _stop(self.proc)

    def quiet(self, settle=SETTLE, limit=None, idle=False):
        """Waits until Orca has said nothing for settle seconds, or, where idle, until it has
        also logged nothing for that long (taken in no event: when words may still be on their
        way although the last were said a while ago)."""
        began, limit = time.monotonic(), WITHIN if limit is None else limit
        while True:
            self._poll()
            now = time.monotonic()
            last = max(self._last_heard, self._last_grown) if idle else self._last_heard
            if now - last >= settle or now - began > limit:
                return
            time.sleep(0.05)

    def said(self, action, expected=None, within=None, settle=SETTLE):
        """Does action and returns what Orca said for it: the utterances from then on until
        those expected have come in a row (a list of them, or a test of what was said; by
        default any utterance, or, for an action Orca does not speak for, none once Orca has
        taken in an event since and logged nothing for settle seconds), waiting up to within
        seconds, and then none for settle seconds."""
        self.quiet(settle)
        mark, events = len(self.heard), self.events
        within = WITHIN if within is None else within
        action()
        began = time.monotonic()
        if expected is None:
            def done(said):
                return bool(said) or (self.events > events and time.monotonic() - self._last_grown >= settle)
        elif callable(expected):
            done = expected
        else:
            def done(said): return holds(said, expected)
        while time.monotonic() - began < within:
            self._poll()
            if done(self.heard[mark:]):
                break
            time.sleep(0.05)
        self.quiet(settle)
        return self.heard[mark:]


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
            # Orca's log grows all the time, and so do the programs' (Qt notes each key Orca was
            # late to answer). The window's file dialogs watch the folders they have read, also
            # while hidden; a write to a file right in one of them makes them read it again and
            # their controls tell Orca of it, which Orca logs: a flood that leaves Orca seconds
            # behind. So the logs are in folders of their own, apart from the cases' ones.
            orca_dir = os.path.join(self.workdir, "orca")
            os.mkdir(orca_dir)
            os.mkdir(os.path.join(self.workdir, "logs"))
            self.cases = os.path.join(self.workdir, "cases")
            os.mkdir(self.cases)
            self.orca = Orca(orca_dir, self.x.env)
        except BaseException:
            self.close()
            raise

    def close(self):
        if self.orca is not None:
            self.orca.close()
        if self.bus is not None:
            _stop(self.bus)
        self.x.close()


class Program:
    """The window, or its stock peer, on the module's display."""

    def __init__(self, case, program, caption):
        self.case, self.caption = case, caption
        self.x, self.orca = SESSION.x, SESSION.orca
        self.files = tempfile.mkdtemp(prefix=case.id().rsplit(".", 1)[-1] + "-", dir=SESSION.cases)
        self.log_name = os.path.basename(self.files) + "-" + os.path.basename(program)
        # Orca tells the new window once it is up (its caption, when it has not missed the
        # window's activation, and the focus, on Quit); that is no part of any case.
        self.said_at_start = self.orca.said(lambda: self._start(program), ["Quit push button"])
        case.addCleanup(_stop, self.proc)

    def _start(self, program):
        self.proc = self.x.start(program, cwd=self.files, log_name=os.path.join("logs", self.log_name + ".log"))
        self.wid = self.x.main_window(self.proc, timeout=WITHIN)

    def path(self, name):
        return os.path.join(self.files, name)

    def said(self, *keys, expected=None, within=None, settle=SETTLE):
        def press():
            self.x.key(*keys)
            self.x.ping(self.wid, timeout=WITHIN)
        return self.orca.said(press, expected, within, settle)

    def press_and_release(self, point):
        """Clicks at point, releasing the button only once Orca has handled the press. Orca
        handles a press in its own time and takes the window that is active by then as the one
        clicked in, silently: where the release opens a window (Do it and its error report), a
        press handled after that window came up makes Orca take it in unannounced, and its
        activation is then no news to Orca, which says only the focused button. (Whether the
        focus a press gives a button is told still depends on which of the two Orca takes in
        first: told if the focus, silently taken in if the press.)"""
        presses = self.orca.presses
        self.x.press_client(self.wid, *point)
        try:
            wait_for("Orca to handle the press", lambda: self.orca._poll() or self.orca.presses > presses,
                     timeout=WITHIN, interval=0.05)
        finally:
            self.x.release()

    def click(self, point, expected=None, within=None, settle=SETTLE):
        return self.orca.said(lambda: self.press_and_release(point), expected, within, settle)

    def open_dialog(self, key, title, path):
        """Opens a file dialog by its key and types the path into its name field, as a name in
        the program's folder, where the dialogs open; returns the dialog's window."""
        self.x.key(key)
        dlg = self.x.find_window(self.proc, title, timeout=WITHIN)
        self.x.wait_active(dlg, timeout=WITHIN)
        self.x.key("ctrl+a")
        # Not the whole path: its completion would read every folder on the way down from the
        # root, and the window's dialogs, kept while hidden, would then watch each of them for
        # good, telling Orca of every file made or removed in any (in /tmp, on a busy machine,
        # many a second): a flood that leaves Orca's handling of events seconds behind its
        # handling of keys, which makes it read a move by word as one by character.
        self.x.type(os.path.relpath(path, self.files))
        self.x.ping(dlg, timeout=WITHIN)
        return dlg

    def choose(self, key, title, path, escape_completion=True, back="Quit push button"):
        """Opens a file dialog by its key, types the path and confirms it with Enter; returns
        what Orca said as the dialog closed, up to back, the words for the focus the window gets
        back. Unless told otherwise the completion list that an existing name brings up is
        closed with Esc first."""
        dlg = self.open_dialog(key, title, path)
        if escape_completion and os.path.exists(path):
            try:
                wait_for("the completion list", lambda: self.x.popups_of(self.proc), timeout=2.0)
                self.x.key("Escape")
                wait_for("the completion list to close", lambda: not self.x.popups_of(self.proc))
            except Timeout:
                pass
        # Orca tells the window again, or only its focus where the dialog came and went in a
        # flood of events that Orca let pass unspoken; either way it ends with the focus. Any
        # words would not do: Orca may still be telling the dialog, seconds late, and its
        # telling of the window would then fall into the next step.
        said = self.orca.said(lambda: self.x.key("Return"), [back])
        self.x.wait_gone(dlg, timeout=WITHIN)
        return said

    def load(self, text):
        """Chooses a source holding text (lines joined by CR LF) and a new destination, and
        presses Do it."""
        with open(self.path("t1.txt"), "w", encoding="utf-8", newline="") as f:
            f.write(text.replace("\n", "\r\n") + "\r\n")
        self.choose("alt+s", "Open existing file", self.path("t1.txt"))
        self.choose("alt+d", "Save file as", self.path("out.txt"))
        # Do it, which has no working key letter. The window drops all input until the work and
        # the boxes' catching up with it are over, answering pings all the while; only its
        # pointer, busy meanwhile, tells when it takes input again (a click into a box before
        # then would be lost).
        self.x.move_client(self.wid, *DO_IT)
        self.x.ping(self.wid, timeout=WITHIN)
        idle = self.x.cursor_image()
        self.press_and_release(DO_IT)
        wait_for("the destination", lambda: os.path.exists(self.path("out.txt")), timeout=WITHIN)
        wait_for("the window to take input again", lambda: self.x.cursor_image() == idle, timeout=WITHIN)
        self.x.ping(self.wid, timeout=WITHIN)
        # Orca may yet tell the focus the press gave Do it, which is no part of the case.
        self.orca.quiet(idle=True)


def both(case):
    """The stock peer, then the window (never both at once, which would leave the screen reader
    between two windows)."""
    for program, caption in ((ARGS.peer, PEER_CAPTION), (ARGS.program, CAPTION)):
        p = Program(case, program, caption)
        yield p
        _stop(p.proc)


def lines_of(text):
    return text.split("\n")


def flat(steps):
    """What was said over a run of steps, in order: a step's words may come late, in the next
    step's turn."""
    return [u for step in steps for u in step]


class Steps:
    """Runs the same steps in the peer and then in the window: each of the window's steps waits
    for what the peer said at that step (or for what the case expects of both, given)."""

    def __init__(self):
        self.heard = {}
        self.model = []

    def __call__(self, p, step, expected=None):
        done = len(self.heard.get(CAPTION, []))
        if expected is None and p.caption == CAPTION and done < len(self.model) and self.model[done]:
            # The peer's last words at this step: those before may be the step before's, late.
            expected = self.model[done][-1:]
        said = step(expected)
        self.heard.setdefault(p.caption, []).append(said)
        if p.caption == PEER_CAPTION:
            self.model.append(said)
        return said

    def of(self, caption):
        return self.heard.get(caption, [])


class Buttons(unittest.TestCase):
    def test_tab_reads_each_button_then_its_path(self):
        steps = Steps()
        for p in both(self):
            with open(p.path("t1.txt"), "w") as f:
                f.write("x\r\n")
            p.choose("alt+s", "Open existing file", p.path("t1.txt"))
            p.choose("alt+d", "Save file as", p.path("out.txt"))
            for expected in (["Source push button", p.path("t1.txt")],
                             ["Destination push button", p.path("out.txt")], ["Do it push button"],
                             ["Quit push button"]):
                steps(p, lambda e: [u.replace(p.files, "FILES") for u in p.said("Tab", expected=e)], expected)
        self.assertEqual(flat(steps.of(CAPTION)), flat(steps.of(PEER_CAPTION)))
        self.assertEqual(flat(steps.of(CAPTION)), ["Source push button", "FILES/t1.txt", "Destination push button",
                                                   "FILES/out.txt", "Do it push button", "Quit push button"])


TEXT = "line one\nline two\n--- third words, and more\n\nlast"


class Boxes(unittest.TestCase):
    """Into each box, and the caret by character, word and line, as Qt's own editor reads."""

    def test_click_into_each_box_reads_the_line(self):
        steps = Steps()
        for p in both(self):
            p.load(TEXT)
            for point, line in ((LEFT_BOX, "line one"), (RIGHT_BOX, massage("line one"))):
                steps(p, lambda e: p.click(point, expected=e), [line])
        self.assertEqual(flat(steps.of(CAPTION)), flat(steps.of(PEER_CAPTION)))
        self.assertEqual([step[-1:] for step in steps.of(CAPTION)], [["line one"], [massage("line one")]])

    def test_caret_by_character_word_and_line(self):
        keys = ["Right", "Right", "ctrl+Left", "ctrl+Right", "ctrl+Right", "Down", "Down", "End", "ctrl+Left", "Up",
                "Home", "shift+Right", "shift+End", "ctrl+End"]
        steps = Steps()
        for p in both(self):
            p.load(TEXT)
            p.click(RIGHT_BOX, expected=[massage("line one")])
            for key in keys:
                steps(p, lambda e: p.said(key, expected=e))
        self.assertEqual(flat(steps.of(CAPTION)), flat(steps.of(PEER_CAPTION)))
        # Down, Down and Up read the lines they come to.
        lines = [massage(line) for line in lines_of(TEXT)]
        self.assertEqual([steps.of(CAPTION)[i][-1:] for i in (5, 6, 9)], [[lines[1]], [lines[2]], [lines[1]]])

    def test_a_long_line_is_read_whole(self):
        # 20,000 characters on one line, more than the 16,384 units some readers fetch at once.
        words = " ".join(f"word{i:05d}" for i in range(2000)) + "z"
        self.assertEqual(len(words), 20000)
        steps = Steps()
        for p in both(self):
            p.load(words + "\nnext")
            started = time.monotonic()
            steps(p, lambda e: p.click(RIGHT_BOX, expected=e, within=4 * WITHIN), [normal(massage(words))])
            print(f"{p.caption}: the long line read in {time.monotonic() - started:.2f} s (settling included)",
                  file=sys.stderr)
        self.assertEqual(steps.of(CAPTION), steps.of(PEER_CAPTION))
        self.assertEqual(steps.of(CAPTION)[0][-1], normal(massage(words)))


class SayAll(unittest.TestCase):
    def say_all(self, text):
        steps = Steps()
        last = normal(massage(lines_of(text)[-1]))
        for p in both(self):
            p.load(text)
            p.click(RIGHT_BOX, expected=[normal(massage(lines_of(text)[0]))])
            p.said("ctrl+Home")
            steps(p, lambda e: p.said("KP_Add", expected=lambda said: said[-1:] == [last], within=4 * WITHIN,
                                      settle=3.0))
        return steps.of(CAPTION)[0], steps.of(PEER_CAPTION)[0]

    def test_a_box_of_a_few_hundred_lines(self):
        text = "\n".join(f"row {i} of some words, and its end" for i in range(300))
        ours, peer = self.say_all(text)
        self.assertEqual(ours, [normal(massage(line)) for line in lines_of(text)])
        self.assertEqual(ours, peer)

    def test_a_text_much_larger_than_what_is_read_at_once(self):
        # 135,000 characters: read from its first character to its last.
        text = "\n".join(f"{i:05d} " + "some words here " * 13 for i in range(600))
        ours, peer = self.say_all(text)
        self.assertEqual(ours, [normal(massage(line)) for line in lines_of(text)])
        self.assertEqual(ours, peer)


class Dialogs(unittest.TestCase):
    # The window alone: Qt's stock dialog, closed by Enter on a completed name, leaves Qt with no
    # active window, and the peer is silent after it (the window's dialog repairs that).
    def test_save_dialog_on_an_existing_file_and_back(self):
        p = Program(self, ARGS.program, CAPTION)
        with open(p.path("t1.txt"), "w") as f:
            f.write("x\r\n")
        p.choose("alt+s", "Open existing file", p.path("t1.txt"))
        for attempt in range(3):
            # From Destination, as a user tabbing to it would; Enter takes the completion.
            shown = p.path("t1.txt") if attempt else "(destination file not yet specified)"
            p.said("Tab", "Tab", expected=["Destination push button", shown])
            p.x.key("space")
            dlg = p.x.find_window(p.proc, "Save file as", timeout=WITHIN)
            p.x.wait_active(dlg, timeout=WITHIN)
            p.x.key("ctrl+a")
            p.x.type("t1.txt")
            try:
                wait_for("the completion list", lambda: p.x.popups_of(p.proc), timeout=2.0)
            except Timeout:
                pass
            back = p.said("Return", expected=["Destination push button", p.path("t1.txt")])
            p.x.wait_gone(dlg, timeout=WITHIN)
            self.assertEqual(p.x.active_window(), p.wid)
            self.assertEqual(back[-2:], ["Destination push button", p.path("t1.txt")], f"attempt {attempt}")
            self.assertEqual(p.said("Tab", expected=["Do it push button"]), ["Do it push button"], f"attempt {attempt}")
            p.said("shift+Tab", "shift+Tab", "shift+Tab", expected=["Quit push button"])


class Report(unittest.TestCase):
    def test_the_error_report_is_read_and_the_window_after_it(self):
        # The peer tells the same words in Qt's stock error box, from the click's own handler.
        steps = Steps()
        for p in both(self):
            p.choose("alt+s", "Open existing file", p.path("missing.txt"))
            p.choose("alt+d", "Save file as", p.path("out.txt"))
            said = steps(p, lambda e: [u.replace(p.files, "FILES") for u in p.click(
                DO_IT, expected=lambda said: "Press Cancel to kill the program" in " ".join(said))])
            text = " ".join(said)
            self.assertIn('Unable to open file "FILES/missing.txt"', text, p.caption)
            self.assertIn("Press OK to ignore and risk data corruption", text, p.caption)
            self.assertIn("Press Cancel to kill the program", text, p.caption)
            said = steps(p, lambda e: p.said("Return", expected=e), ["Do it push button"])
            self.assertEqual(said[-1:], ["Do it push button"], p.caption)
        # From the report's title on: whether the focus the press gave Do it is told before
        # depends on whether Orca took in the focus or the press first.
        def report(said):
            titles = [i for i, u in enumerate(said) if u.startswith("alert ")]
            return said[titles[0]:] if titles else said
        self.assertEqual(report(steps.of(CAPTION)[0]), report(steps.of(PEER_CAPTION)[0]))
        self.assertEqual(report(steps.of(CAPTION)[0])[:1], ["alert RQ54"])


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
    global ARGS, WITHIN
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--out", required=True)
    # A shorter deadline for a step makes a run against a build known to miss words end sooner.
    parser.add_argument("--within", type=float, default=WITHIN, help="seconds a step waits for its words")
    ARGS, rest = parser.parse_known_args()
    ARGS.program = os.path.abspath(ARGS.program)
    ARGS.peer = os.path.abspath(ARGS.peer)
    ARGS.out = os.path.abspath(ARGS.out)
    WITHIN = ARGS.within
    shutil.rmtree(ARGS.out, ignore_errors=True)
    os.makedirs(ARGS.out)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

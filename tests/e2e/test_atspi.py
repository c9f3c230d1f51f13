#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The window as a screen reader sees it: through AT-SPI on a real X display, with a session bus
of its own, driven only by AT-SPI actions and text interfaces.

    test_atspi.py --program build/RQ054 --out DIR [unittest options]
    test_atspi.py --program build/RQ054 --out DIR --dump-tree   (prints the window's tree)
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import warnings

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xsession import Timeout, XSession, _popen, _stop, wait_for  # noqa: E402

ARGS = None
# pyatspi 2.46 calls the Atspi functions it itself marks as deprecated.
warnings.filterwarnings("ignore", category=DeprecationWarning)
CAPTION = "RQ54, version 2 Aug 2011"

# Set once the module's session bus is up: pyatspi finds its bus through the environment at import.
pyatspi = None


def start_session_bus(workdir, env):
    """A dbus-daemon of our own; AT-SPI's bus launcher and registry are started by it on demand."""
    r, w = os.pipe()
    with open(os.path.join(workdir, "dbus.log"), "ab") as log:
        proc = _popen(["dbus-daemon", "--session", "--nofork", f"--print-address={w}"], env=env,
                      pass_fds=(w,), stdout=log, stderr=log)
    os.close(w)
    address = b""
    deadline = time.monotonic() + 20
    try:
        while not address.endswith(b"\n"):
            if time.monotonic() > deadline or proc.poll() is not None:
                raise RuntimeError("dbus-daemon did not start; see dbus.log")
            chunk = os.read(r, 256)
            if not chunk:
                raise RuntimeError("dbus-daemon closed its address pipe; see dbus.log")
            address += chunk
    finally:
        os.close(r)
    return proc, address.decode().strip()


def describe(acc):
    """One object as a line: role, name, states, interfaces, actions with their keys, relations."""
    states = sorted(pyatspi.stateToString(s) for s in acc.getState().getStates())
    interfaces = sorted(acc.get_interfaces())
    parts = [f"{acc.getRoleName()} {acc.name!r}"]
    if acc.description:
        parts.append(f"description={acc.description!r}")
    parts.append("states=[" + ", ".join(states) + "]")
    parts.append("interfaces=[" + ", ".join(interfaces) + "]")
    if "Action" in interfaces:
        action = acc.queryAction()
        parts.append("actions=[" + ", ".join(f"{action.getName(i)}:{action.getKeyBinding(i)!r}"
                                             for i in range(action.nActions)) + "]")
    relations = []
    for rel in acc.getRelationSet():
        targets = [rel.getTarget(i) for i in range(rel.getNTargets())]
        relations.append(f"{pyatspi.relationToString(rel.getRelationType())}->"
                         + "|".join(f"{t.getRoleName()} {t.name!r}" for t in targets))
    if relations:
        parts.append("relations=[" + ", ".join(relations) + "]")
    return "  ".join(parts)


def walk(acc, depth=0, out=None):
    out = [] if out is None else out
    out.append("  " * depth + describe(acc))
    for i in range(acc.childCount):
        child = acc.getChildAtIndex(i)
        if child is not None:
            walk(child, depth + 1, out)
    return out


def find(root, predicate, what, timeout=10.0):
    """The first object under root (depth first) for which predicate holds, waited for."""
    def search():
        stack = [root]
        while stack:
            acc = stack.pop()
            try:
                if predicate(acc):
                    return acc
                stack.extend(acc.getChildAtIndex(i) for i in reversed(range(acc.childCount)))
            except Exception:
                continue
        return None
    return wait_for(what, search, timeout=timeout)


def named(role, name):
    return lambda acc: acc is not None and acc.getRole() == role and acc.name == name


def whole_text(acc):
    text = acc.queryText()
    return text.getText(0, text.characterCount)


class Session:
    """Xvfb, openbox and a session bus with AT-SPI, shared by the tests of this module."""

    def __init__(self):
        global pyatspi
        self.workdir = tempfile.mkdtemp(prefix="atspi-", dir=ARGS.out)
        self.x = XSession(self.workdir)
        try:
            self.bus, address = start_session_bus(self.workdir, self.x.env)
            self.x.env.update(DBUS_SESSION_BUS_ADDRESS=address, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                              QT_ACCESSIBILITY="1")
            for var in ("DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XDG_RUNTIME_DIR", "HOME"):
                os.environ[var] = self.x.env[var]
            os.environ.pop("AT_SPI_BUS_ADDRESS", None)
            import pyatspi as module
            pyatspi = module
            warnings.simplefilter("ignore", DeprecationWarning)
        except BaseException:
            self.close()
            raise

    def close(self):
        if getattr(self, "bus", None) is not None:
            _stop(self.bus)
            self.bus = None
        self.x.close()

    def app(self, proc, timeout=20.0):
        """The program's application object on the AT-SPI bus."""
        desktop = pyatspi.Registry.getDesktop(0)

        def lookup():
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                try:
                    if app is not None and app.get_process_id() == proc.pid:
                        return app
                except Exception:
                    continue
            return None
        return wait_for("the program on the accessibility bus", lookup, timeout=timeout)


def press(acc):
    """Presses a button through its AT-SPI action, as a screen reader's user does."""
    action = acc.queryAction()
    names = [action.getName(i) for i in range(action.nActions)]
    if "Press" not in names:
        raise AssertionError(f"{acc.name!r} offers no Press action, only {names}")
    action.doAction(names.index("Press"))


def pump_events():
    """Hands the events AT-SPI has delivered so far to the listeners; returns nothing."""
    from gi.repository import GLib
    context = GLib.MainContext.default()
    while context.pending():
        context.iteration(False)


def has_state(acc, state):
    return acc.getState().contains(state)


def massage(data):
    return data.replace(b"a", b"").replace(b"n", b"X")


class Program:
    """The window program on the module's display, found on the accessibility bus."""

    def __init__(self, case):
        self.case = case
        self.files = tempfile.mkdtemp(prefix=case.id().rsplit(".", 1)[-1] + "-", dir=SESSION.workdir)
        self.proc = SESSION.x.start(ARGS.program, cwd=self.files,
                                    log_name=os.path.basename(self.files) + ".log")
        case.addCleanup(_stop, self.proc)
        self.wid = SESSION.x.main_window(self.proc)
        self.app = SESSION.app(self.proc)
        self.frame = find(self.app, lambda a: a.name == CAPTION, "the main window")

    def button(self, name, root=None):
        return find(root or self.frame, named(pyatspi.ROLE_PUSH_BUTTON, name), f"the button {name!r}")

    def text_box(self, name):
        return find(self.frame, named(pyatspi.ROLE_TEXT, name), f"the text box {name!r}")

    def dialog(self, title):
        return find(self.app, lambda a: a.name == title and a.getRole() == pyatspi.ROLE_DIALOG
                    and has_state(a, pyatspi.STATE_SHOWING),
                    f"the dialog {title!r}", timeout=15)

    def choose(self, button, title, accept, path):
        """Opens a file dialog by its button, puts the path into its name field through the
        editable text interface and accepts it with the dialog's button, all through AT-SPI."""
        press(self.button(button))
        dlg = self.dialog(title)
        field = find(dlg, lambda a: a.getRole() == pyatspi.ROLE_TEXT and has_state(a, pyatspi.STATE_EDITABLE)
                     and has_state(a, pyatspi.STATE_SHOWING) and "EditableText" in a.get_interfaces()
                     and a.name.startswith("File name"), "the dialog's name field")
        field.queryEditableText().setTextContents(path)
        wait_for("the name field to hold the path", lambda: whole_text(field) == path)
        press(self.button(accept, dlg))
        # Qt keeps a closed dialog, hidden, for the next time.
        wait_for(f"the dialog {title!r} to close", lambda: not has_state(dlg, pyatspi.STATE_SHOWING))


class WholeUse(unittest.TestCase):
    def test_source_destination_do_it_by_accessibility_actions_only(self):
        p = Program(self)
        source = os.path.join(p.files, "in & out.txt")
        dest = os.path.join(p.files, "dest.txt")
        data = b"/usr/bin/banana\r\nn\xc3\xa4chste Zeile\r\n\r\nlast"
        with open(source, "wb") as f:
            f.write(data)

        do_it = p.button("Do it")
        self.assertFalse(has_state(do_it, pyatspi.STATE_SENSITIVE))
        p.choose("Source", "Open existing file", "Open", source)
        src_button = p.button("Source")
        wait_for("the source path beside its button", lambda: src_button.description == source)
        # Read after the button's name: nothing labels the button with it.
        labels = [r for r in src_button.getRelationSet() if r.getRelationType() == pyatspi.RELATION_LABELLED_BY]
        self.assertEqual(labels, [])

        p.choose("Destination", "Save file as", "Save", dest)
        wait_for("Do it to be enabled", lambda: has_state(do_it, pyatspi.STATE_SENSITIVE))
        action = do_it.queryAction()
        self.assertEqual([action.getKeyBinding(i) for i in range(action.nActions)], [""] * action.nActions)
        dest_button = p.button("Destination")
        dest_action = dest_button.queryAction()
        self.assertIn("Alt+D", [dest_action.getKeyBinding(i) for i in range(dest_action.nActions)])

        told = []

        def on_text_changed(event):
            try:
                told.append((event.source.name, event.type.minor or event.type.detail1, event.detail1, event.detail2))
            except Exception:
                pass
        pyatspi.Registry.registerEventListener(on_text_changed, "object:text-changed")
        self.addCleanup(pyatspi.Registry.deregisterEventListener, on_text_changed, "object:text-changed")
        pump_events()
        told.clear()
        press(do_it)
        expected = massage(data) + b"\r\n"

        def written():
            try:
                with open(dest, "rb") as f:
                    return f.read() == expected
            except FileNotFoundError:
                return False
        wait_for("the destination file", written, timeout=30)
        # A screen reader learns that both boxes were refilled: the old text out, the new one in,
        # once each, however many lines came.
        wait_for("the boxes' text-changed events", lambda: pump_events() or len(told) >= 4)
        time.sleep(0.3)
        pump_events()
        right_text = massage(data).decode().replace("\r\n", "\n")
        self.assertEqual(sorted(told), sorted([
            ("Massaged text", "delete", 0, len("meDest")), ("Massaged text", "insert", 0, len(right_text)),
            ("Source text", "delete", 0, len("meSource")),
            ("Source text", "insert", 0, len(data.decode().replace("\r\n", "\n")))]))

        left, right = p.text_box("Source text"), p.text_box("Massaged text")
        self.assertIn(pyatspi.STATE_READ_ONLY, left.getState().getStates())
        self.assertNotIn(pyatspi.STATE_READ_ONLY, right.getState().getStates())
        wait_for("the source box to show the file",
                 lambda: whole_text(left) == data.decode().replace("\r\n", "\n"))
        self.assertEqual(whole_text(right), massage(data).decode().replace("\r\n", "\n"))
        # The word at the very start of a text that starts with punctuation is answered.
        text = left.queryText()
        self.assertEqual(text.getTextAtOffset(0, pyatspi.TEXT_BOUNDARY_WORD_START)[0], "/")
        self.assertEqual(text.getTextAtOffset(3, pyatspi.TEXT_BOUNDARY_LINE_START)[0], "/usr/bin/banana\n")

        press(p.button("Quit"))
        self.assertEqual(p.proc.wait(10), 0)


class HeldFifo:
    """A FIFO for the destination, held open for reading but not read until told: a "Do it" that
    writes into it stays busy for as long as a test needs."""

    def __init__(self, case, path):
        os.mkfifo(path)
        self.path = path
        self.fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK)
        case.addCleanup(os.close, self.fd)

    def waiting(self):
        """True once a writer has filled what the pipe holds and waits."""
        return bool(select.select([self.fd], [], [], 0)[0])

    def read_all(self, settle=1.5, timeout=60):
        """Everything written until no writer has written for settle seconds."""
        got = bytearray()
        last = time.monotonic()
        deadline = last + timeout
        while time.monotonic() - last < settle and time.monotonic() < deadline:
            if select.select([self.fd], [], [], 0.05)[0]:
                try:
                    chunk = os.read(self.fd, 1 << 16)
                except BlockingIOError:
                    continue
                if chunk:
                    got += chunk
                    last = time.monotonic()
                else:
                    time.sleep(0.01)  # no writer at the moment
        return bytes(got)


class BusyThroughAccessibility(unittest.TestCase):
    """While "Do it" runs, what comes through AT-SPI is dropped as the user's own input is, or,
    for Quit, carried out once the action is over."""

    def doing_it(self, p, dest, data):
        source = os.path.join(p.files, "source.txt")
        with open(source, "wb") as f:
            f.write(data)
        p.choose("Source", "Open existing file", "Open", source)
        p.choose("Destination", "Save file as", "Save", dest)
        do_it = p.button("Do it")
        wait_for("Do it to be enabled", lambda: has_state(do_it, pyatspi.STATE_SENSITIVE))
        press(do_it)
        return do_it

    def test_frozen_box_offers_no_edit(self):
        # Qt's bridge answers every edit call as done; a box that cannot take one must not offer it.
        p = Program(self)
        fifo = HeldFifo(self, os.path.join(p.files, "dest.fifo"))
        data = b"banana\r\n" * (128 * 1024)
        self.doing_it(p, fifo.path, data)
        wait_for("the write to wait for its reader", fifo.waiting, timeout=30)
        right = p.text_box("Massaged text")
        self.assertNotIn(pyatspi.STATE_EDITABLE, right.getState().getStates())
        self.assertNotIn("EditableText", right.get_interfaces())
        self.assertEqual(fifo.read_all(), massage(data))
        wait_for("the destination box to be editable again",
                 lambda: has_state(right, pyatspi.STATE_EDITABLE), timeout=10)
        self.assertEqual(right.queryText().getText(0, 8), "bXX\nbXX\n")

    def test_presses_during_do_it_are_dropped(self):
        p = Program(self)
        fifo = HeldFifo(self, os.path.join(p.files, "dest.fifo"))
        data = b"banana\r\n" * (128 * 1024)
        do_it = self.doing_it(p, fifo.path, data)
        wait_for("the write to wait for its reader", fifo.waiting, timeout=30)
        press(p.button("Source"))
        press(p.button("Destination"))
        press(do_it)
        time.sleep(0.5)
        for title in ("Open existing file", "Save file as"):
            with self.assertRaises(Timeout, msg=f"the dialog {title!r} opened"):
                find(p.app, lambda a, title=title: a.name == title and a.getRole() == pyatspi.ROLE_DIALOG
                     and has_state(a, pyatspi.STATE_SHOWING), title, timeout=0.5)
        got = fifo.read_all()
        self.assertEqual(len(got), len(massage(data)), "the action ran more than once, or did not end")
        self.assertEqual(got, massage(data))
        press(p.button("Quit"))
        self.assertEqual(p.proc.wait(10), 0)

    def test_quit_during_do_it_ends_the_program_after_it(self):
        p = Program(self)
        dest = os.path.join(p.files, "dest.txt")
        data = b"banana and nothing else\r\n" * (4 << 20)
        self.doing_it(p, dest, data)
        press(p.button("Quit"))
        self.assertEqual(p.proc.wait(60), 0)
        with open(dest, "rb") as f:
            self.assertEqual(f.read(), massage(data))

    def test_ending_signal_during_a_write_nobody_reads_ends_the_program(self):
        # Nothing of ours stands beside a FIFO: the end need not wait for a reader who never reads.
        p = Program(self)
        fifo = HeldFifo(self, os.path.join(p.files, "dest.fifo"))
        self.doing_it(p, fifo.path, b"banana\r\n" * (128 * 1024))
        wait_for("the write to wait for its reader", fifo.waiting, timeout=30)
        p.proc.send_signal(signal.SIGTERM)
        self.assertEqual(p.proc.wait(5), 0)


SESSION = None


def setUpModule():
    global SESSION
    SESSION = Session()


def tearDownModule():
    if SESSION is not None:
        SESSION.close()


def dump_tree():
    session = Session()
    try:
        files = tempfile.mkdtemp(prefix="files-", dir=session.workdir)
        proc = session.x.start(ARGS.program, cwd=files)
        session.x.main_window(proc)
        app = session.app(proc)
        frame = find(app, lambda a: a.name == CAPTION, "the main window")
        print("\n".join(walk(frame)))
        _stop(proc)
    finally:
        session.close()


def main():
    global ARGS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--dump-tree", action="store_true")
    ARGS, rest = parser.parse_known_args()
    ARGS.program = os.path.abspath(ARGS.program)
    ARGS.out = os.path.abspath(ARGS.out)
    shutil.rmtree(ARGS.out, ignore_errors=True)
    os.makedirs(ARGS.out)
    if ARGS.dump_tree:
        dump_tree()
        return
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

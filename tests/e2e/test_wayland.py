#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The window program on a Wayland session that has no X server for it: weston, with no XWayland,
shows its output in a window of a private Xvfb (weston's X11 backend), so that keys can be sent to
it through the X server while the program itself sees only Wayland.

    test_wayland.py --program build/RQ054 --out DIR [unittest options]

Exits with 77 (skipped) where weston or Qt's Wayland plugin is not installed.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xsession import XSession, _popen, _stop, wait_for  # noqa: E402

ARGS = None
CAPTION = "RQ54, version 2 Aug 2011"
APP_ID = "org.rq54.RQ54"
SKIPPED = 77


def wayland_plugin_installed():
    return bool(glob.glob("/usr/lib/*/qt6/plugins/platforms/libqwayland-generic.so"))


class WestonSession:
    """Xvfb and openbox (XSession), weston's X11 backend inside, and the program on weston."""

    def __init__(self, case, with_x_server=False):
        self.case = case
        self.workdir = tempfile.mkdtemp(prefix=case.id().rsplit(".", 1)[-1] + "-", dir=ARGS.out)
        self.files = os.path.join(self.workdir, "files")
        os.mkdir(self.files)
        self.x = XSession(self.workdir)
        case.addCleanup(self.x.close)
        # A socket's path has to fit 108 bytes, which the session's own folder may not.
        self.runtime = tempfile.mkdtemp(prefix="rq54-wl-", dir="/tmp")
        case.addCleanup(shutil.rmtree, self.runtime, True)
        self.socket = "wayland-rq54"
        env = dict(self.x.env, XDG_RUNTIME_DIR=self.runtime)
        with open(os.path.join(self.workdir, "weston.log"), "ab") as log:
            # No --xwayland: the program must find no X server of the session's.
            self.weston = _popen(["weston", "--backend=x11-backend.so", f"--socket={self.socket}", "--width=1024",
                                  "--height=700", "--idle-time=0", "--no-config"],
                                 env=env, stdout=log, stderr=log)
        case.addCleanup(_stop, self.weston)
        wait_for("weston's socket", lambda: os.path.exists(os.path.join(self.runtime, self.socket)), timeout=20)
        self.output = wait_for("weston's window", lambda: next(
            (w for w in self.x.clients() if (self.x.name_of(w) or "").startswith("Weston Compositor")), None),
            timeout=20)
        # The keys reach weston through its X window; weston hands them to the window it focused.
        x, y = self.x.client_origin(self.output)
        self.x.xdotool("mousemove", str(x + 1000), str(y + 680))
        self.x.xdotool("windowactivate", "--sync", str(self.output))

        # As on a Wayland desktop: the session's Wayland socket, and an X server only where XWayland is.
        env = {k: v for k, v in env.items() if k != "QT_QPA_PLATFORM" and (with_x_server or k != "DISPLAY")}
        env.update(WAYLAND_DISPLAY=self.socket, WAYLAND_DEBUG="client")
        self.log = os.path.join(self.workdir, "program.log")
        with open(self.log, "ab") as log:
            self.proc = _popen([ARGS.program], cwd=self.files, env=env, stdout=log, stderr=log)
        case.addCleanup(_stop, self.proc)

    def protocol(self):
        """What the program has said to the compositor so far (WAYLAND_DEBUG's log)."""
        with open(self.log, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_said(self, what, pattern, timeout=20.0):
        def said():
            if self.proc.poll() is not None:
                self.case.fail(f"the program ended (exit code {self.proc.returncode}) while waiting for {what}; "
                               f"see {self.log}")
            return re.search(pattern, self.protocol())
        return wait_for(what, said, timeout=timeout)

    def toplevels_titled(self, title):
        if self.proc.poll() is not None:
            self.case.fail(f"the program ended (exit code {self.proc.returncode}); see {self.log}")
        return len(re.findall(r"xdg_toplevel@\d+\.set_title\(\"" + re.escape(title) + r"\"\)", self.protocol()))

    def key(self, *keys):
        self.x.key(*keys)

    def type(self, text):
        self.x.type(text)


class NativeWayland(unittest.TestCase):

    def test_window_runs_natively_and_a_whole_use_by_keys_writes_the_right_bytes(self):
        w = WestonSession(self)
        # It came up on Wayland, with its caption and application id, and the compositor showed it.
        w.wait_said("the main window's caption", r"xdg_toplevel@\d+\.set_title\(\"" + re.escape(CAPTION) + r"\"\)")
        self.assertRegex(w.protocol(), r"xdg_toplevel@\d+\.set_app_id\(\"" + re.escape(APP_ID) + r"\"\)")
        w.wait_said("the window's first picture", r"wl_surface@\d+\.attach\(wl_buffer@\d+")
        main_surface = w.wait_said("the keyboard's focus", r"wl_keyboard@\d+\.enter\(\d+, (wl_surface@\d+),").group(1)

        src, dst = os.path.join(w.files, "source.txt"), os.path.join(w.files, "destination.txt")
        with open(src, "wb") as f:
            f.write(b"banana\r\nAnna")
        for keys, title, path in (("alt+s", "Open existing file", src), ("alt+d", "Save file as", dst)):
            before = w.toplevels_titled(title)
            w.key(keys)
            wait_for(f"the dialog {title!r}", lambda: w.toplevels_titled(title) > before, timeout=20)
            w.wait_said("the dialog's keyboard focus", r"(?s)set_title\(\"" + re.escape(title) +
                        r"\"\).*wl_keyboard@\d+\.enter\(")
            w.key("ctrl+a")
            w.type(path)
            # Enter confirms the typed name, also while the name field shows its completions.
            w.key("Return")
            closed = wait_for("the dialog to close", lambda: re.search(
                r"(?s)set_title\(\"" + re.escape(title) + r"\"\).*?(xdg_toplevel@\d+)\.destroy\(\)", w.protocol()),
                timeout=20)
            # Keys go to the window weston has given the keyboard back to.
            w.wait_said("the main window's keyboard focus again",
                        "(?s)" + re.escape(closed.group(0)) + r".*wl_keyboard@\d+\.enter\(\d+, " + main_surface + ",")
        # From Quit, three Tabs reach "Do it", which has no working key letter of its own.
        w.key("Tab", "Tab", "Tab", "space")
        expected = b"bXX\r\nAXX\r\n"
        wait_for("the destination's bytes", lambda: os.path.exists(dst) and open(dst, "rb").read() == expected,
                 timeout=20)
        w.key("alt+q")
        self.assertEqual(w.proc.wait(20), 0)


class WithAnXServer(unittest.TestCase):

    def test_window_runs_on_the_x_server_and_is_placed(self):
        # Both a Wayland socket and an X server (as with XWayland): X11, where placement holds.
        w = WestonSession(self, with_x_server=True)
        wid = w.x.main_window(w.proc)
        self.assertEqual(w.x.name_of(wid), CAPTION)
        left, _right, top, _bottom = w.x.frame_extents(wid)
        x, y = w.x.client_origin(wid)
        self.assertEqual((x - left, y - top), (1920 // 2 - 440 // 2, 1080 // 3 - 264 // 2))
        self.assertNotRegex(w.protocol(), r"xdg_toplevel@\d+", "the window went to the Wayland compositor")
        w.x.key("alt+q")
        self.assertEqual(w.proc.wait(20), 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    if not shutil.which("weston") or not wayland_plugin_installed():
        print("weston or Qt's Wayland plugin (qt6-wayland) is not installed", file=sys.stderr)
        return SKIPPED
    ARGS.program = os.path.abspath(ARGS.program)
    ARGS.out = os.path.abspath(ARGS.out)
    shutil.rmtree(ARGS.out, ignore_errors=True)
    os.makedirs(ARGS.out)
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())

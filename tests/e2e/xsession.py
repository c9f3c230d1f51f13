# SPDX-License-Identifier: MIT
"""A private X display for driving the programs as a user would.

Each XSession starts its own Xvfb (1920x1080, 24-bit, on a display number the server picks
itself) and openbox, and ends exactly the processes it started, by their ids. The programs are
driven only through the X server: key and mouse events through XTEST (xdotool, or python-xlib
where a process start would spoil a timing), the window read with xprop and xwininfo and
python-xlib, pictures taken with ImageMagick's import.

WindowProgram runs the window program on such a display for one test case, with the gestures of a
use (a file chosen in a dialog, "Do it" and the file it writes) that the suites driving it share.
"""

import ctypes
import os
import select
import shutil
import signal
import subprocess
import tempfile
import time

from Xlib import X, Xatom, display as xdisplay, error as xerror, protocol
from Xlib.ext import xtest

SCREEN_W, SCREEN_H = 1920, 1080

_libc = ctypes.CDLL(None, use_errno=True)
_PR_SET_PDEATHSIG = 1


def _die_with_parent():
    # Runs in the child before exec: should the suite itself be killed (a test run's timeout),
    # the kernel ends what it started instead of leaving servers behind.
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL)


def _popen(args, **kw):
    return subprocess.Popen(args, stdin=subprocess.DEVNULL, start_new_session=True, preexec_fn=_die_with_parent, **kw)


def _end_on_signal(signum, _frame):
    # Turn a polite stop into an exception so that every cleanup runs.
    raise SystemExit(128 + signum)


signal.signal(signal.SIGTERM, _end_on_signal)
signal.signal(signal.SIGHUP, _end_on_signal)


class Timeout(AssertionError):
    pass


def wait_for(what, predicate, timeout=10.0, interval=0.02):
    """Polls predicate until it returns something true; returns that, or raises Timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise Timeout(f"timed out after {timeout:g} s waiting for {what}")
        time.sleep(interval)


def _stop(proc, grace=3.0):
    """Ends one process this module started: SIGTERM, then SIGKILL if it lingers."""
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


class Image:
    """A screen region as RGB bytes (read from ImageMagick's PPM output)."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    @classmethod
    def from_ppm(cls, data):
        # P6 header: magic, width, height, maxval, each followed by whitespace; comments are not
        # written by import.
        fields, pos = [], 0
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            start = pos
            while not data[pos:pos + 1].isspace():
                pos += 1
            fields.append(data[start:pos])
        pos += 1
        if fields[0] != b"P6" or int(fields[3]) != 255:
            raise ValueError(f"unexpected picture header {fields!r}")
        w, h = int(fields[1]), int(fields[2])
        return cls(w, h, data[pos:pos + 3 * w * h])

    def differing_pixels(self, other):
        assert (self.width, self.height) == (other.width, other.height)
        a, b = self.rgb, other.rgb
        return sum(1 for i in range(0, len(a), 3) if a[i:i + 3] != b[i:i + 3])

    def ink(self, threshold=96):
        """Pixels clearly darker than the lightest colour of the region (text on a light box),
        as a set of (x, y)."""
        lum = [(self.rgb[i] * 3 + self.rgb[i + 1] * 6 + self.rgb[i + 2]) // 10 for i in range(0, len(self.rgb), 3)]
        background = max(lum)
        return {(i % self.width, i // self.width) for i, v in enumerate(lum) if background - v >= threshold}


class XSession:
    """Xvfb plus openbox; use as a context manager or call close()."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.procs = []
        self.conn = None
        self.home = tempfile.mkdtemp(prefix="home-", dir=workdir)
        runtime = os.path.join(self.home, "run")
        os.mkdir(runtime, 0o700)
        try:
            self._start_xvfb()
            self.env = dict(os.environ, DISPLAY=self.display, HOME=self.home, XDG_RUNTIME_DIR=runtime,
                            XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                            XDG_CACHE_HOME=os.path.join(self.home, ".cache"),
                            QT_QPA_PLATFORM="xcb", LC_ALL="C.UTF-8")
            for var in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORMTHEME", "QT_SCALE_FACTOR", "QT_SCREEN_SCALE_FACTORS",
                        "QT_AUTO_SCREEN_SCALE_FACTOR", "QT_FONT_DPI", "SESSION_MANAGER", "DBUS_SESSION_BUS_ADDRESS"):
                self.env.pop(var, None)
            self.conn = xdisplay.Display(self.display)
            self.root = self.conn.screen().root
            # Qt answers a ping to the root with StructureNotify|SubstructureRedirect; only the
            # window manager may take the redirect, so listen for the other.
            self.root.change_attributes(event_mask=X.StructureNotifyMask)
            self._start_openbox()
        except BaseException:
            self.close()
            raise

    # --- processes ---------------------------------------------------------------------------

    def _log(self, name):
        return open(os.path.join(self.workdir, name), "ab")

    def _start_xvfb(self):
        r, w = os.pipe()
        with self._log("xvfb.log") as log:
            proc = _popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
                           "-nolisten", "tcp", "-noreset", "-dpi", "96"], pass_fds=(w,), stdout=log, stderr=log)
        os.close(w)
        self.procs.append(proc)
        number = b""
        deadline = time.monotonic() + 20
        try:
            while not number.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or proc.poll() is not None:
                    raise RuntimeError("Xvfb did not start; see xvfb.log")
                ready, _, _ = select.select([r], [], [], left)
                if ready:
                    chunk = os.read(r, 16)
                    if not chunk:
                        raise RuntimeError("Xvfb closed its display pipe; see xvfb.log")
                    number += chunk
        finally:
            os.close(r)
        self.display = ":" + number.decode().strip()

    def _start_openbox(self):
        with self._log("openbox.log") as log:
            self.procs.append(_popen(["openbox", "--sm-disable"], env=self.env, stdout=log, stderr=log))
        check = self.atom("_NET_SUPPORTING_WM_CHECK")
        wait_for("openbox to manage the screen", lambda: self._prop(self.root, check) is not None, timeout=20)

    def start(self, program, cwd, log_name="program.log"):
        """Starts a program on this display; returns its Popen. Ended in close() if still running."""
        with self._log(log_name) as log:
            proc = _popen([program], cwd=cwd, env=self.env, stdout=log, stderr=log)
        self.procs.append(proc)
        return proc

    def close(self):
        for proc in reversed(self.procs):
            _stop(proc)
        self.procs.clear()
        if self.conn is not None:
            try:
                self.conn.close()
            except Exception:
                pass
            self.conn = None
        shutil.rmtree(self.home, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- reading windows ---------------------------------------------------------------------

    def atom(self, name):
        return self.conn.intern_atom(name)

    def _prop(self, window, atom, kind=X.AnyPropertyType):
        try:
            p = window.get_full_property(atom, kind)
        except xerror.XError:
            return None
        return None if p is None else p.value

    def window(self, wid):
        return self.conn.create_resource_object("window", wid)

    def clients(self):
        """Managed top-level windows, as ids, in the order the window manager lists them."""
        value = self._prop(self.root, self.atom("_NET_CLIENT_LIST"))
        return list(value) if value is not None else []

    def pid_of(self, wid):
        value = self._prop(self.window(wid), self.atom("_NET_WM_PID"))
        return int(value[0]) if value is not None and len(value) else None

    def name_of(self, wid):
        value = self._prop(self.window(wid), self.atom("_NET_WM_NAME"))
        if value is None:
            return None
        return value.decode("utf-8") if isinstance(value, bytes) else value

    def transient_for(self, wid):
        value = self._prop(self.window(wid), Xatom.WM_TRANSIENT_FOR)
        return int(value[0]) if value is not None and len(value) and value[0] else None

    def windows_of(self, proc):
        return [w for w in self.clients() if self.pid_of(w) == proc.pid]

    def popups_of(self, proc):
        """Mapped override-redirect windows of proc (menus, completion lists, tool tips): the
        window manager does not list them, so they are found among the root's children."""
        found = []
        for child in self.root.query_tree().children:
            try:
                attrs = child.get_attributes()
            except xerror.XError:
                continue
            if attrs.override_redirect and attrs.map_state == X.IsViewable and self.pid_of(child.id) == proc.pid:
                found.append(child.id)
        return found

    def find_window(self, proc, name, timeout=15.0):
        """Waits for a managed window of proc titled exactly name."""
        return wait_for(f"a window titled {name!r}",
                        lambda: next((w for w in self.windows_of(proc) if self.name_of(w) == name), None),
                        timeout=timeout)

    def main_window(self, proc, timeout=20.0):
        """The program's top-level window that is transient for nothing, once it has the focus."""
        wid = wait_for("the program's main window",
                       lambda: next((w for w in self.windows_of(proc) if self.transient_for(w) is None), None),
                       timeout=timeout)
        self.wait_active(wid, timeout)
        return wid

    def active_window(self):
        value = self._prop(self.root, self.atom("_NET_ACTIVE_WINDOW"))
        return int(value[0]) if value is not None and len(value) else None

    def wait_active(self, wid, timeout=10.0):
        wait_for(f"window 0x{wid:x} to have the focus", lambda: self.active_window() == wid, timeout=timeout)
        self.ping(wid, timeout=timeout)

    def wait_gone(self, wid, timeout=10.0):
        wait_for(f"window 0x{wid:x} to go away", lambda: wid not in self.clients(), timeout=timeout)

    def xprop(self, wid, *names):
        return subprocess.run(["xprop", "-id", str(wid), *names], env=self.env, check=True,
                              capture_output=True, text=True).stdout

    def xwininfo(self, wid):
        out = subprocess.run(["xwininfo", "-id", str(wid)], env=self.env, check=True,
                             capture_output=True, text=True).stdout
        info = {}
        for line in out.splitlines():
            key, sep, value = line.strip().partition(":")
            if sep:
                info[key.strip()] = value.strip()
        return info

    def client_origin(self, wid):
        info = self.xwininfo(wid)
        return int(info["Absolute upper-left X"]), int(info["Absolute upper-left Y"])

    def frame_extents(self, wid):
        """(left, right, top, bottom) the window manager adds around the client area."""
        value = self._prop(self.window(wid), self.atom("_NET_FRAME_EXTENTS"))
        return tuple(int(v) for v in value) if value is not None else None

    def icon_sizes(self, wid):
        """The (width, height) of each picture in _NET_WM_ICON, in order."""
        data = self._prop(self.window(wid), self.atom("_NET_WM_ICON"), Xatom.CARDINAL)
        sizes, i = [], 0
        data = list(data) if data is not None else []
        while i + 2 <= len(data):
            w, h = int(data[i]), int(data[i + 1])
            sizes.append((w, h))
            i += 2 + w * h
        return sizes, (i == len(data))

    # --- talking to windows ------------------------------------------------------------------

    def _client_message(self, wid, type_atom, data, to_root=False):
        target = self.root if to_root else self.window(wid)
        ev = protocol.event.ClientMessage(window=self.window(wid), client_type=type_atom,
                                          data=(32, (list(data) + [0] * 5)[:5]))
        mask = (X.SubstructureRedirectMask | X.SubstructureNotifyMask) if to_root else 0
        target.send_event(ev, event_mask=mask)
        self.conn.flush()

    _ping_serial = 1000

    def ping(self, wid, timeout=10.0):
        """Sends _NET_WM_PING as a window manager does and waits for the answer; returns the
        seconds it took. Since the program handles its events in order, an answer also means
        that everything sent before the ping has been handled."""
        XSession._ping_serial += 1
        stamp = XSession._ping_serial
        protocols, ping = self.atom("WM_PROTOCOLS"), self.atom("_NET_WM_PING")
        while self.conn.pending_events():
            self.conn.next_event()
        start = time.perf_counter()
        self._client_message(wid, protocols, [ping, stamp, wid])
        deadline = time.monotonic() + timeout
        while True:
            while self.conn.pending_events():
                ev = self.conn.next_event()
                if (ev.type == X.ClientMessage and ev.client_type == protocols
                        and ev.data[1][0] == ping and ev.data[1][1] == stamp and ev.data[1][2] == wid):
                    return time.perf_counter() - start
            left = deadline - time.monotonic()
            if left <= 0:
                raise Timeout(f"window 0x{wid:x} did not answer a ping within {timeout:g} s")
            select.select([self.conn.fileno()], [], [], left)

    def delete_window(self, wid):
        """What the close box does: the window manager asks the window to close."""
        self._client_message(wid, self.atom("WM_PROTOCOLS"), [self.atom("WM_DELETE_WINDOW"), X.CurrentTime])

    def close_through_wm(self, wid):
        """Asks the window manager to close the window (it then sends WM_DELETE_WINDOW)."""
        self._client_message(wid, self.atom("_NET_CLOSE_WINDOW"), [X.CurrentTime, 2], to_root=True)

    def xdotool(self, *args):
        subprocess.run(["xdotool", *args], env=self.env, check=True, capture_output=True)

    def key(self, *keys):
        self.xdotool("key", "--clearmodifiers", "--delay", "30", *keys)

    def type(self, text):
        self.xdotool("type", "--clearmodifiers", "--delay", "8", text)

    def click(self, x, y):
        self.xdotool("mousemove", str(x), str(y), "click", "1")

    def click_client(self, wid, x, y):
        ox, oy = self.client_origin(wid)
        self.click(ox + x, oy + y)

    def press_client(self, wid, x, y):
        """The first half of a click: the pointer to the point and button 1 down."""
        ox, oy = self.client_origin(wid)
        self.xdotool("mousemove", str(ox + x), str(oy + y), "mousedown", "1")

    def release(self):
        self.xdotool("mouseup", "1")

    def move_client(self, wid, x, y):
        ox, oy = self.client_origin(wid)
        self.xdotool("mousemove", str(ox + x), str(oy + y))

    def cursor_image(self):
        """The pixels of the pointer as shown right now."""
        if not getattr(self, "_xfixes", False):
            self.conn.xfixes_query_version()  # the extension answers nothing before this
            self._xfixes = True
        return list(self.conn.xfixes_get_cursor_image(self.root).cursor_image)

    def fake_keys(self, *keysyms):
        """Presses the keys in order and releases them in reverse, through XTEST from this
        process, so that no process start falls inside a measurement."""
        codes = [self.conn.keysym_to_keycode(k) for k in keysyms]
        for c in codes:
            xtest.fake_input(self.conn, X.KeyPress, c)
        for c in reversed(codes):
            xtest.fake_input(self.conn, X.KeyRelease, c)
        self.conn.flush()

    # --- pictures ----------------------------------------------------------------------------

    def grab(self, x=0, y=0, w=SCREEN_W, h=SCREEN_H):
        ppm = subprocess.run(["import", "-silent", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", "-depth", "8", "ppm:-"],
                             env=self.env, check=True, capture_output=True).stdout
        return Image.from_ppm(ppm)

    def grab_client(self, wid, x, y, w, h):
        ox, oy = self.client_origin(wid)
        return self.grab(ox + x, oy + y, w, h)

    def save_png(self, path, x, y, w, h):
        subprocess.run(["import", "-silent", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "+repage", path],
                       env=self.env, check=True, capture_output=True)


# --- the window program ------------------------------------------------------------------------
# What the suites that drive the window as a user does share: its layout, and the steps of a use.

REPORT_CAPTION = "RQ54"
CLIENT_W, CLIENT_H = 440, 264

# Component rectangles in client coordinates: (left, top, width, height).
BU_QUIT = (344, 13, 75, 25)
BU_SOURCE = (16, 48, 75, 25)
BU_DEST = (16, 76, 75, 25)
BU_DOIT = (16, 120, 75, 25)
ME_SOURCE = (18, 152, 198, 90)
ME_DEST = (232, 152, 187, 90)

# A box's text area: inside its frame and clear of its scroll bars.
SCROLL_BAR = 20


def centre(rect):
    return rect[0] + rect[2] // 2, rect[1] + rect[3] // 2


def text_area(rect):
    return rect[0] + 3, rect[1] + 3, rect[2] - 6 - SCROLL_BAR, rect[3] - 6 - SCROLL_BAR


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


class WindowProgram:
    """The window program running on a display of its own, for one test case, and the few gestures a
    user makes. Its folder is made under out; the session ends with the case."""

    def __init__(self, case, program, out, short_paths=False):
        self.case = case
        self.workdir = tempfile.mkdtemp(prefix=case.id().rsplit(".", 1)[-1] + "-", dir=out)
        if short_paths:
            # Paths that fit the window's labels, for a picture worth showing.
            self.files = tempfile.mkdtemp(prefix="rq54-", dir="/tmp")
            case.addCleanup(shutil.rmtree, self.files, True)
        else:
            self.files = os.path.join(self.workdir, "files")
            os.mkdir(self.files)
        self.s = XSession(self.workdir)
        case.addCleanup(self.s.close)
        self.proc = self.s.start(program, cwd=self.files)
        self.wid = self.check_alive(lambda: self.s.main_window(self.proc))

    def check_alive(self, step):
        try:
            return step()
        except Timeout:
            code = self.proc.poll()
            if code is not None:
                self.case.fail(f"the program ended (exit code {code}) while the test waited; "
                               f"see {self.workdir}/program.log")
            raise

    def path(self, name):
        return os.path.join(self.files, name)

    def sync(self, timeout=10.0):
        """Returns once the program has handled every event sent so far."""
        return self.check_alive(lambda: self.s.ping(self.wid, timeout))

    def click(self, rect):
        self.s.click_client(self.wid, *centre(rect))
        self.sync()

    def park_pointer(self):
        """Moves the pointer off the window so that no button shows a hover look in a picture."""
        self.s.xdotool("mousemove", str(SCREEN_W - 5), str(SCREEN_H - 5))
        self.sync()

    def dialog(self, key, title):
        self.s.key(key)
        dlg = self.check_alive(lambda: self.s.find_window(self.proc, title))
        self.s.wait_active(dlg)
        return dlg

    def choose(self, key, title, path, dismiss_completion=True):
        """Opens a file dialog with its key, types the path into its name field and confirms
        with Enter. The name field offers completions in a popup list; unless told otherwise
        this closes that list with Esc first, as a user who sees it does (see
        FileDialogs.test_enter_on_a_completed_name_leaves_nothing_behind in test_window.py)."""
        dlg = self.dialog(key, title)
        self.s.key("ctrl+a")
        self.s.type(path)
        self.s.ping(dlg)
        if dismiss_completion:
            try:
                wait_for("the completion list", lambda: self.s.popups_of(self.proc),
                         timeout=2.0 if os.path.exists(path) else 0.3)
            except Timeout:
                pass
            if self.s.popups_of(self.proc):
                self.s.key("Escape")
                wait_for("the completion list to close", lambda: not self.s.popups_of(self.proc))
                self.case.assertIn(dlg, self.s.clients(), "Esc on the completion list closed the dialog")
        self.s.key("Return")
        self.check_alive(lambda: self.s.wait_gone(dlg))
        self.s.wait_active(self.wid)

    def copy_through(self, src, dst, expected, timeout=30.0):
        """The whole use: chooses the source and the destination in their dialogs, presses "Do it"
        and waits until the destination holds expected and the window has handled everything
        since (the boxes painted); returns the seconds from the click to then."""
        self.choose("alt+s", "Open existing file", src)
        self.choose("alt+d", "Save file as", dst)
        started = time.monotonic()
        self.s.click_client(self.wid, *centre(BU_DOIT))
        wait_file(dst, expected, timeout=timeout)
        self.sync(timeout=timeout)
        return time.monotonic() - started

    def windows(self):
        return self.s.windows_of(self.proc)

    def report(self, timeout=30.0):
        return self.check_alive(lambda: self.s.find_window(self.proc, REPORT_CAPTION, timeout))

    def assert_no_other_window(self):
        others = [w for w in self.windows() if w != self.wid]
        self.case.assertEqual([(hex(w), self.s.name_of(w)) for w in others], [])

    def exit_code(self, timeout=10.0):
        try:
            return self.proc.wait(timeout)
        except Exception:
            self.case.fail(f"the program did not end within {timeout:g} s")

    def quit(self):
        self.s.key("alt+q")
        self.case.assertEqual(self.exit_code(), 0)

    def frame_rect(self):
        left, right, top, bottom = self.s.frame_extents(self.wid)
        x, y = self.s.client_origin(self.wid)
        return x - left, y - top, CLIENT_W + left + right, CLIENT_H + top + bottom

    def grab(self, rect):
        return self.s.grab_client(self.wid, *rect)


def wait_file(path, expected, timeout=30.0):
    """Waits until path holds exactly expected (the destination appears whole, so a partial
    file is a fault, not a moment to wait through)."""
    def matches():
        try:
            if os.stat(path).st_size != len(expected):
                return False
            with open(path, "rb") as f:
                return f.read() == expected
        except FileNotFoundError:
            return False
    wait_for(f"{path} to hold the expected {len(expected)} bytes", matches, timeout=timeout, interval=0.05)

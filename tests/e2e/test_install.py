#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""Installation as a desktop application, and the Debian package.

    test_install.py --build-dir BUILD --cmake CMAKE --cpack CPACK --out DIR [--package-dir DIR]
                    [unittest options]
    test_install.py --build-dir BUILD --cpack CPACK --out DIR --package-dir DIR --make-package

InstallTree checks an install into a temporary prefix as a desktop, man and bash would read it.
--make-package makes the Debian package once for a test run (a CTest fixture); PackageContents
holds it to lintian and to what it must carry, and PackageInstall installs it with apt and runs it, only where that cannot disturb the machine: as
root, with apt able to install local files, and with no rq54 package installed before; it is
removed again whatever happens. CTest runs each class on its own, so that one whose cases were
all skipped shows as skipped: the script exits 77 when every case it ran was skipped.
"""

import argparse
import configparser
import fcntl
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from xsession import XSession  # noqa: E402

ARGS = None
APP_ID = "org.rq54.RQ54"
ICON_SIZES = (256, 128, 64, 48, 32, 16)
PACKAGE = "rq54"
APT_ENV = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
APT_LOCK = ["-o", "DPkg::Lock::Timeout=120"]


def run(*args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def png_header(path):
    """(width, height, bit depth, colour type) from a PNG's IHDR."""
    with open(path, "rb") as f:
        head = f.read(29)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    w, h, depth, colour = struct.unpack(">IIBB", head[16:26])
    return w, h, depth, colour


def is_installed():
    status = subprocess.run(["dpkg-query", "-W", "-f=${Status}", PACKAGE], capture_output=True, text=True)
    return "installed" in status.stdout.split()


def desktop_entry(path):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(path)
    return entry["Desktop Entry"]


MANUAL_PAGES = ("RQ054", "rq54-copy")
BASH_COMPLETION = "/usr/share/bash-completion/bash_completion"


def man_text(page):
    """The page as man shows it, without the overstrike of bold, and man's complaints."""
    out = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", page],
                         capture_output=True, text=True, env=dict(os.environ, MANWIDTH="80", MANPAGER="cat"))
    return re.sub(".\x08", "", out.stdout).replace("\u2010", "-"), out.returncode, out.stderr


def complete(completion_file, words, cwd):
    """What bash completes for the last of words (the program's name first), one a line."""
    script = f"""
        source {BASH_COMPLETION}
        source "$1"
        shift
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${{#COMP_LINE}}
        _rq54_copy rq54-copy "${{COMP_WORDS[COMP_CWORD]}}" "${{COMP_WORDS[COMP_CWORD-1]}}"
        printf '%s\\n' "${{COMPREPLY[@]}}"
    """
    out = run("bash", "-c", script, "bash", completion_file, *words, cwd=cwd)
    return sorted(line for line in out.stdout.splitlines() if line)


def make_package(folder):
    """Has cpack make the package from the build into folder, emptied first."""
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    run(ARGS.cpack, "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake"), "-G", "DEB", "-B", folder)


def built_package():
    """The .deb and the .ddeb of its debug symbols, made once per test run (--make-package, CTest's
    fixture for the package tests) into the folder --package-dir names."""
    folder = ARGS.package_dir
    made = sorted(f for f in os.listdir(folder) if f.endswith((".deb", ".ddeb"))) if os.path.isdir(folder) else []
    if [f.rsplit(".", 1)[1] for f in made] != ["ddeb", "deb"]:
        raise AssertionError(f"cpack made {made} in {folder}, not one package and its debug symbols")
    return os.path.join(folder, made[1]), os.path.join(folder, made[0])


def elf_facts(path):
    """The program's build id, dynamic section and section names, as readelf gives them."""
    dynamic = run("readelf", "-d", "-W", path).stdout
    sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", run("readelf", "-S", "-W", path).stdout, re.M)
    build_id = re.search(r"Build ID: ([0-9a-f]+)", run("readelf", "-n", path).stdout)
    return (build_id.group(1) if build_id else None), dynamic, sections


class InstallTree(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.prefix = tempfile.mkdtemp(prefix="prefix-", dir=ARGS.out)
        run(ARGS.cmake, "--install", ARGS.build_dir, "--prefix", cls.prefix)

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_programs_in_bin(self):
        for name in ("RQ054", "rq54-copy"):
            with self.subTest(program=name):
                self.assertTrue(os.access(self.path("bin", name), os.X_OK), f"bin/{name} missing or not executable")
        self.assertEqual(run(self.path("bin", "rq54-copy"), "--version").stdout.splitlines()[0][-10:],
                         "2 Aug 2011")

    def test_desktop_entry_names_what_is_installed(self):
        desktop = self.path("share", "applications", APP_ID + ".desktop")
        run("desktop-file-validate", desktop)
        entry = desktop_entry(desktop)
        self.assertEqual(entry["Name"], "RQ54")
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["StartupWMClass"], "RQ54")
        self.assertTrue(os.access(self.path("bin", entry["Exec"].split()[0]), os.X_OK),
                        "the entry's Exec is not an installed program")
        self.assertEqual(entry["Icon"], APP_ID)

    def test_startup_notification_keeps_the_placement(self):
        # The entry asks for start-up notification. Started by a launcher that gives it a launch
        # id, the program says the launch is over once its window shows (so that the launcher's
        # busy pointer ends), and the window is placed exactly where it is placed without one.
        entry = desktop_entry(self.path("share", "applications", APP_ID + ".desktop"))
        self.assertEqual(entry["StartupNotify"], "true")
        if shutil.which("Xvfb") is None or shutil.which("openbox") is None:
            self.skipTest("no Xvfb or openbox")
        from Xlib import X, display as xdisplay
        launch_id = "rq54-test-launch_TIME1000"
        work = tempfile.mkdtemp(prefix="startup-", dir=ARGS.out)
        origins = []
        with XSession(work) as s:
            # Start-up messages go to the root window, to those that listen for its property changes.
            listener = xdisplay.Display(s.display)
            self.addCleanup(listener.close)
            listener.screen().root.change_attributes(event_mask=X.PropertyChangeMask)
            listener.sync()
            begin, more = listener.intern_atom("_NET_STARTUP_INFO_BEGIN"), listener.intern_atom("_NET_STARTUP_INFO")
            for given in (None, launch_id):
                if given:
                    s.env["DESKTOP_STARTUP_ID"] = given
                proc = s.start(self.path("bin", "RQ054"), cwd=work)
                origins.append(s.client_origin(s.main_window(proc)))
                s.key("alt+q")
                self.assertEqual(proc.wait(10), 0)
                s.env.pop("DESKTOP_STARTUP_ID", None)
            messages, current = [], b""
            while listener.pending_events():
                event = listener.next_event()
                if event.type != X.ClientMessage or event.client_type not in (begin, more):
                    continue
                if event.client_type == begin:
                    current = b""
                current += bytes(event.data[1])
                if b"\0" in current:
                    messages.append(current.split(b"\0", 1)[0].decode())
        self.assertEqual(messages, [f"remove: ID={launch_id}"])
        self.assertEqual(origins[1], origins[0])

    def test_icon_in_every_size(self):
        for size in ICON_SIZES:
            with self.subTest(size=size):
                icon = self.path("share", "icons", "hicolor", f"{size}x{size}", "apps", APP_ID + ".png")
                self.assertEqual(png_header(icon), (size, size, 8, 6), "not a square 8-bit RGBA picture of its size")
        svg = self.path("share", "icons", "hicolor", "scalable", "apps", APP_ID + ".svg")
        self.assertEqual(ET.parse(svg).getroot().tag, "{http://www.w3.org/2000/svg}svg")

    def test_metainfo_validates_and_launches_the_entry(self):
        metainfo = self.path("share", "metainfo", APP_ID + ".metainfo.xml")
        run("appstreamcli", "validate", "--no-net", "--explain", metainfo)
        root = ET.parse(metainfo).getroot()
        self.assertEqual(root.findtext("id"), APP_ID)
        self.assertEqual(root.find("launchable").text, APP_ID + ".desktop")
        self.assertTrue(os.path.exists(self.path("share", "applications", root.find("launchable").text)))
        # What a software centre shows beside the name: the licence the package's copyright file
        # gives, who makes it, where it lives, how it looks, and the release.
        self.assertEqual(root.findtext("project_license"), "MIT")
        self.assertEqual(root.findtext("developer/name"), root.findtext("developer_name"))
        self.assertTrue(root.findtext("url[@type='homepage']").startswith("https://"))
        self.assertTrue(root.findtext("screenshots/screenshot[@type='default']/image").startswith("https://"))
        self.assertEqual([r.get("version") for r in root.findall("releases/release")], ["2.0"])
        # The package's copyright file gives the licence of LICENSE, word for word.
        with open(self.path("share", "doc", "rq54", "copyright")) as f:
            copyright_file = f.read()
        self.assertRegex(copyright_file, r"(?m)^Files: \*\nCopyright: 2011-2026 RQ54 developers\nLicense: Expat$")
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "LICENSE")) as f:
            license_file = f.read()
        self.assertIn("Copyright (c) 2011-2026 RQ54 developers", license_file)

        def words(text):
            return " ".join(text.replace("\n .\n", " ").split())

        licence_text = license_file.split("Permission is hereby granted", 1)[1]
        expat = copyright_file.split("License: Expat\n Permission is hereby granted", 1)[1]
        self.assertEqual(words(expat), words(licence_text))

    def test_manual_pages(self):
        # Compressed as Debian's policy asks, without warnings from groff, naming their program
        # and only pages that are installed beside them.
        for name in MANUAL_PAGES:
            with self.subTest(page=name):
                page = self.path("share", "man", "man1", name + ".1.gz")
                with open(page, "rb") as f:
                    self.assertEqual(f.read(2), b"\x1f\x8b", "not gzip-compressed")
                plain, status, complaints = man_text(page)
                self.assertEqual((status, complaints), (0, ""))
                self.assertRegex(plain, rf"(?m)^NAME\n\s+{re.escape(name)} - ")
                # The section's own lines, which are indented; the page's footer is not.
                see_also = re.search(r"(?m)^SEE ALSO\n((?:[ \t]+.*\n|\n)*)", plain).group(1)
                named = re.findall(r"([\w-]+)\((\d)\)", see_also)
                self.assertTrue(named, "SEE ALSO names no page with its section")
                for other, section in named:
                    self.assertTrue(os.path.isfile(self.path("share", "man", f"man{section}", f"{other}.{section}.gz")),
                                    f"SEE ALSO names {other}({section}), which is not installed")
        self.assertIn("rq54-copy SOURCE DEST", man_text(self.path("share", "man", "man1", "rq54-copy.1.gz"))[0])

    def test_bash_completion_is_installed_for_the_command(self):
        completion = self.path("share", "bash-completion", "completions", "rq54-copy")
        out = run("bash", "-c", f"source {BASH_COMPLETION}; source \"$1\"; complete -p rq54-copy", "bash", completion)
        self.assertEqual(out.stdout.strip(), "complete -F _rq54_copy rq54-copy")

    def test_bash_completion_offers_options_and_names(self):
        completion = self.path("share", "bash-completion", "completions", "rq54-copy")
        files = tempfile.mkdtemp(prefix="names-", dir=ARGS.out)
        for name in ("notes.txt", "notes two.txt", "-odd.txt"):
            open(os.path.join(files, name), "w").close()
        os.mkdir(os.path.join(files, "nested"))
        cases = [
            # (what was typed, what is offered)
            (["--ver"], ["--version"]),
            (["--h"], ["--help"]),
            (["--"], ["--", "--help", "--version"]),
            (["-"], ["-", "--", "--help", "--version"]),
            (["notes.txt", "--v"], ["--version"]),
            (["no"], ["notes two.txt", "notes.txt"]),
            (["ne"], ["nested"]),
            (["-", "no"], ["notes two.txt", "notes.txt"]),
            (["--", "-o"], ["-odd.txt"]),           # after -- a leading - is a file's
            (["notes.txt", "--", "-o"], ["-odd.txt"]),
            (["notes.txt", "out.txt", ""], []),      # two names are all it takes
            (["notes.txt", "out.txt", "--h"], []),
            (["--help", ""], []),                   # --help ends it
            (["--version", "no"], []),
        ]
        for typed, offered in cases:
            with self.subTest(typed=typed):
                self.assertEqual(complete(completion, ["rq54-copy", *typed], files), offered)


class PackageContents(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.deb, cls.ddeb = built_package()
        cls.tree = tempfile.mkdtemp(prefix="deb-tree-", dir=ARGS.out)
        run("dpkg-deb", "-x", cls.deb, cls.tree)
        cls.debug_tree = tempfile.mkdtemp(prefix="ddeb-tree-", dir=ARGS.out)
        run("dpkg-deb", "-x", cls.ddeb, cls.debug_tree)

    def test_lintian_finds_nothing_wrong(self):
        # Any error or warning, pedantic and experimental tags included, fails, in the package and
        # in its debug symbols; what is only information is shown.
        out = subprocess.run(["lintian", "--pedantic", "--display-experimental", "--display-info", "--info",
                              self.deb, self.ddeb], capture_output=True, text=True)
        tags = re.findall(r"^[EWPX]: .*$", out.stdout, re.M)
        print(out.stdout, file=sys.stderr)
        self.assertEqual(tags, [], out.stdout)
        self.assertIn(out.returncode, (0, 2), out.stderr)

    def test_fields(self):
        fields = {f: run("dpkg-deb", "-f", self.deb, f).stdout.strip() for f in ("Package", "Depends", "Maintainer")}
        self.assertEqual(fields["Package"], PACKAGE)
        depends = [d.split()[0] for d in fields["Depends"].split(", ")]
        for needed in ("libqt6widgets6", "libqt6gui6", "libqt6core6", "qt6-qpa-plugins", "qt6-wayland",
                       "qt6-translations-l10n", "libc6"):
            with self.subTest(needed=needed):
                self.assertIn(needed, depends)
        self.assertEqual(fields["Maintainer"], "RQ54 developers <developers@rq54.org>")
        self.assertEqual(run("dpkg-deb", "-f", self.ddeb, "Package").stdout.strip(), PACKAGE + "-dbgsym")
        # Every file of the debug symbols is listed under its path in the package, so that
        # dpkg --verify can check it once installed.
        listed = sorted(line.split(None, 1)[1] for line in
                        run("dpkg-deb", "-I", self.ddeb, "md5sums").stdout.splitlines())
        shipped = sorted(os.path.relpath(os.path.join(d, f), self.debug_tree)
                         for d, _, files in os.walk(self.debug_tree) for f in files
                         if not os.path.islink(os.path.join(d, f)))
        self.assertEqual(listed, shipped)

    def test_contents(self):
        for path in ("usr/bin/RQ054", "usr/bin/rq54-copy", f"usr/share/applications/{APP_ID}.desktop",
                     f"usr/share/metainfo/{APP_ID}.metainfo.xml", "usr/share/man/man1/RQ054.1.gz",
                     "usr/share/man/man1/rq54-copy.1.gz", "usr/share/bash-completion/completions/rq54-copy",
                     "usr/share/doc/rq54/copyright", "usr/share/doc/rq54/changelog.gz"):
            with self.subTest(path=path):
                self.assertTrue(os.path.isfile(os.path.join(self.tree, path)))
        with gzip.open(os.path.join(self.tree, "usr/share/doc/rq54/changelog.gz"), "rt") as f:
            self.assertRegex(f.readline(), r"^rq54 \(2\.0\) ")

    def test_programs_stripped_without_runpath_and_debug_symbols_split_off(self):
        for name in ("RQ054", "rq54-copy"):
            with self.subTest(program=name):
                build_id, dynamic, sections = elf_facts(os.path.join(self.tree, "usr/bin", name))
                self.assertNotIn("RPATH", dynamic)
                self.assertIn("BIND_NOW", dynamic)
                for unneeded in (".symtab", ".debug_info", ".comment", ".note"):
                    self.assertNotIn(unneeded, sections)
                self.assertIn(".gnu_debuglink", sections)
                self.assertIsNotNone(build_id)
                debug = os.path.join(self.debug_tree, "usr/lib/debug/.build-id", build_id[:2], build_id[2:] + ".debug")
                self.assertEqual(elf_facts(debug)[0], build_id)
                self.assertIn(".debug_info", elf_facts(debug)[2])


class PackageInstall(unittest.TestCase):

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("installing a package needs root")
        if shutil.which("apt-get") is None or shutil.which("dpkg-deb") is None:
            self.skipTest("no apt-get or dpkg-deb")
        # Two test runs on one machine (two checkouts) must not install and remove the package
        # under each other's feet.
        lock_dir = "/run/lock" if os.path.isdir("/run/lock") else tempfile.gettempdir()
        lock = open(os.path.join(lock_dir, "rq54-package-test.lock"), "w")
        self.addCleanup(lock.close)
        fcntl.flock(lock, fcntl.LOCK_EX)
        # Marks a package this test installed, so that a run killed before its cleanup (a
        # timeout) has the next run remove it instead of leaving it there for good.
        self.marker = os.path.join(lock_dir, "rq54-package-test.installed")
        if os.path.exists(self.marker):
            self.remove_package()
        if is_installed():
            self.skipTest(f"a {PACKAGE} package is installed already; not touching it")
        self.work = tempfile.mkdtemp(prefix="apt-", dir=ARGS.out)

    def remove_package(self):
        subprocess.run(["apt-get", "remove", "-y", "-qq", *APT_LOCK, PACKAGE], env=APT_ENV, capture_output=True)
        if not is_installed() and os.path.exists(self.marker):
            os.remove(self.marker)

    def test_package_installs_runs_and_goes_away(self):
        deb, _ = built_package()
        simulated = subprocess.run(["apt-get", "install", "-s", *APT_LOCK, deb], env=APT_ENV,
                                   capture_output=True, text=True)
        if simulated.returncode != 0:
            self.skipTest("apt cannot install the package here:\n" + simulated.stderr)

        # Registered before installing so that a failure half-way still leaves the machine as it was.
        open(self.marker, "w").close()
        self.addCleanup(self.remove_package)
        run("apt-get", "install", "-y", "-qq", *APT_LOCK, deb, env=APT_ENV)

        self.assertEqual(run("/usr/bin/rq54-copy", "--version").stdout.splitlines()[0][-10:], "2 Aug 2011")
        source = os.path.join(self.work, "source.txt")
        with open(source, "wb") as f:
            f.write(b"banana\r\nAnna")
        self.assertEqual(subprocess.run(["/usr/bin/rq54-copy", source, "-"], capture_output=True, check=True).stdout,
                         b"bXX\r\nAXX\r\n")
        run("desktop-file-validate", f"/usr/share/applications/{APP_ID}.desktop")
        for name in MANUAL_PAGES:
            with self.subTest(page=name):
                self.assertIn(f"{name} - ", run("man", "-P", "cat", "1", name, env=dict(os.environ, MANWIDTH="80")).stdout)
        # bash-completion finds the completion by the command's name the first time it is asked.
        loaded = run("bash", "-c", f"source {BASH_COMPLETION}; _completion_loader rq54-copy; complete -p rq54-copy")
        self.assertEqual(loaded.stdout.strip(), "complete -F _rq54_copy rq54-copy")

        with XSession(self.work) as s:
            proc = s.start("/usr/bin/RQ054", cwd=self.work)
            wid = s.main_window(proc)
            self.assertEqual(s.name_of(wid), "RQ54, version 2 Aug 2011")
            s.key("alt+q")
            self.assertEqual(proc.wait(10), 0)

        self.remove_package()
        self.assertFalse(is_installed(), "the package is still installed after removal")
        self.assertFalse(os.path.exists("/usr/bin/RQ054"))


def main():
    global ARGS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--out", required=True)
    parser.add_argument("--package-dir", help="where the package is made, or was made, for the package tests")
    parser.add_argument("--make-package", action="store_true", help="only make the package in --package-dir")
    ARGS, rest = parser.parse_known_args()
    if ARGS.package_dir:
        ARGS.package_dir = os.path.abspath(ARGS.package_dir)
    if ARGS.make_package:
        make_package(ARGS.package_dir)
        built_package()
        return
    ARGS.out = os.path.abspath(ARGS.out)
    shutil.rmtree(ARGS.out, ignore_errors=True)
    os.makedirs(ARGS.out)
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)


if __name__ == "__main__":
    main()

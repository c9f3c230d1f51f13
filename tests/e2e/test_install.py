#!/usr/bin/python3
"""Installation as a desktop application, and the Debian package.

    test_install.py --build-dir BUILD --cmake CMAKE --cpack CPACK --out DIR [unittest options]

The install tree is checked as a desktop would read it. The package is built, installed with
apt and run only where that cannot disturb the machine: as root, with apt able to install local
files, and with no rq54 package installed before; it is removed again whatever happens.
Exits 77 when every case was skipped.
"""

import argparse
import configparser
import fcntl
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
        self.assertEqual(run(self.path("bin", "rq54-copy"), "--version").stdout.strip().splitlines()[-1][-10:],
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

    def test_manual_page(self):
        page = self.path("share", "man", "man1", "rq54-copy.1")
        self.assertTrue(os.path.isfile(page))
        if shutil.which("groff") is None:
            self.skipTest("groff is not installed")
        out = subprocess.run(["groff", "-man", "-Tutf8", "-ww", page], capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stderr), (0, ""))
        plain = re.sub(".\x08", "", out.stdout).replace("\u2010", "-")  # drop the overstrike of bold
        self.assertIn("rq54-copy SOURCE DEST", plain)


class DebianPackage(unittest.TestCase):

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
        self.work = tempfile.mkdtemp(prefix="deb-", dir=ARGS.out)

    def remove_package(self):
        subprocess.run(["apt-get", "remove", "-y", "-qq", *APT_LOCK, PACKAGE], env=APT_ENV, capture_output=True)
        if not is_installed() and os.path.exists(self.marker):
            os.remove(self.marker)

    def build_package(self):
        run(ARGS.cpack, "--config", os.path.join(ARGS.build_dir, "CPackConfig.cmake"), "-G", "DEB", "-B", self.work)
        debs = [f for f in os.listdir(self.work) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, f"cpack made {debs}")
        return os.path.join(self.work, debs[0])

    def test_package_installs_runs_and_goes_away(self):
        deb = self.build_package()
        fields = {f: run("dpkg-deb", "-f", deb, f).stdout.strip() for f in ("Package", "Depends")}
        self.assertEqual(fields["Package"], PACKAGE)
        for needed in ("libqt6widgets6", "libqt6gui6", "libqt6core6", "qt6-qpa-plugins", "libc6"):
            self.assertIn(needed, fields["Depends"])
        contents = run("dpkg-deb", "-c", deb).stdout
        for path in ("./usr/bin/RQ054", "./usr/bin/rq54-copy", f"./usr/share/applications/{APP_ID}.desktop",
                     f"./usr/share/metainfo/{APP_ID}.metainfo.xml", "./usr/share/man/man1/rq54-copy.1"):
            self.assertIn(path, contents)

        simulated = subprocess.run(["apt-get", "install", "-s", *APT_LOCK, deb], env=APT_ENV,
                                   capture_output=True, text=True)
        if simulated.returncode != 0:
            self.skipTest("apt cannot install the package here:\n" + simulated.stderr)

        # Registered before installing so that a failure half-way still leaves the machine as it was.
        open(self.marker, "w").close()
        self.addCleanup(self.remove_package)
        run("apt-get", "install", "-y", "-qq", *APT_LOCK, deb, env=APT_ENV)

        self.assertEqual(run("/usr/bin/rq54-copy", "--version").stdout.strip()[-10:], "2 Aug 2011")
        source = os.path.join(self.work, "source.txt")
        with open(source, "wb") as f:
            f.write(b"banana\r\nAnna")
        self.assertEqual(subprocess.run(["/usr/bin/rq54-copy", source, "-"], capture_output=True, check=True).stdout,
                         b"bXX\r\nAXX\r\n")
        run("desktop-file-validate", f"/usr/share/applications/{APP_ID}.desktop")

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
    ARGS, rest = parser.parse_known_args()
    ARGS.out = os.path.abspath(ARGS.out)
    shutil.rmtree(ARGS.out, ignore_errors=True)
    os.makedirs(ARGS.out)
    result = unittest.main(argv=[sys.argv[0], *rest], verbosity=2, exit=False).result
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(77 if result.testsRun and len(result.skipped) == result.testsRun else 0)


if __name__ == "__main__":
    main()

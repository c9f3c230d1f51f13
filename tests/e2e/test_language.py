#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""The window in the desktop's language: Qt's own texts in the file dialogs follow it, the window's
own texts stay as they are. Through AT-SPI on a real X display, as test_atspi.py drives it.

    test_language.py --program build/RQ054 --out DIR [unittest options]
"""

import argparse
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import test_atspi  # noqa: E402
from test_atspi import CAPTION, find, has_state, named, press  # noqa: E402
from xsession import _stop, wait_for  # noqa: E402

ARGS = None
SESSION = None

# The language, and what Qt's own Cancel button of the file dialog and its label over the folder
# list read in it (Qt's translations, qt6-translations-l10n).
LANGUAGES = (
    ("C.UTF-8", "Cancel", "Look in:"),
    ("de_DE.UTF-8", "Abbrechen", "Suchen in:"),
    ("fr_FR.UTF-8", "Annuler", "Voir dans :"),
    # Right to left: the dialog's texts in Hebrew, the window laid out as ever, not mirrored.
    ("he_IL.UTF-8", "\u05d1\u05d9\u05d8\u05d5\u05dc", "\u05d7\u05e4\u05e9 \u05d1\u05ea\u05d5\u05da:"),
)
# What the window itself says, in every language alike.
OWN_BUTTONS = ("Quit", "Source", "Destination", "Do it")
OPEN_TITLE = "Open existing file"


def setUpModule():
    global SESSION
    test_atspi.ARGS = ARGS
    SESSION = test_atspi.Session()


def tearDownModule():
    if SESSION is not None:
        SESSION.close()


class Language(unittest.TestCase):

    def test_file_dialog_in_the_desktop_language_the_window_as_it_is(self):
        pyatspi = test_atspi.pyatspi
        places = {}
        for language, cancel, look_in in LANGUAGES:
            with self.subTest(language=language):
                files = tempfile.mkdtemp(prefix="language-", dir=SESSION.workdir)
                env = dict(SESSION.x.env, LC_ALL=language, LANG=language, LANGUAGE="")
                saved, SESSION.x.env = SESSION.x.env, env
                try:
                    proc = SESSION.x.start(ARGS.program, cwd=files, log_name=f"{language}.log")
                finally:
                    SESSION.x.env = saved
                self.addCleanup(_stop, proc)
                SESSION.x.main_window(proc)
                app = SESSION.app(proc)
                frame = find(app, lambda a: a.name == CAPTION, "the main window")
                # Each button where it is in the C locale, relative to the window.
                window = frame.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                for name in OWN_BUTTONS:
                    button = find(frame, named(pyatspi.ROLE_PUSH_BUTTON, name), f"the button {name!r}")
                    box = button.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                    places.setdefault(name, (box.x - window.x, box.y - window.y, box.width, box.height))
                    self.assertEqual((box.x - window.x, box.y - window.y, box.width, box.height), places[name], name)
                # A mirrored layout would put the boxes' scroll bars on their left.
                bars = []
                stack = [frame]
                while stack:
                    acc = stack.pop()
                    if acc.getRole() == pyatspi.ROLE_SCROLL_BAR:
                        box = acc.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
                        bars.append((box.x - window.x, box.y - window.y, box.width, box.height))
                    stack.extend(acc.getChildAtIndex(i) for i in range(acc.childCount))
                self.assertEqual(len(bars), 4)
                self.assertEqual(sorted(bars), places.setdefault("scroll bars", sorted(bars)))
                press(find(frame, named(pyatspi.ROLE_PUSH_BUTTON, "Source"), "the button 'Source'"))
                dialog = find(app, lambda a: a.name == OPEN_TITLE and a.getRole() == pyatspi.ROLE_DIALOG
                              and has_state(a, pyatspi.STATE_SHOWING), f"the dialog {OPEN_TITLE!r}", timeout=15)
                find(dialog, named(pyatspi.ROLE_LABEL, look_in), f"the label {look_in!r}")
                press(find(dialog, named(pyatspi.ROLE_PUSH_BUTTON, cancel), f"the button {cancel!r}"))
                wait_for("the dialog to close", lambda: not has_state(dialog, pyatspi.STATE_SHOWING))
                press(find(frame, named(pyatspi.ROLE_PUSH_BUTTON, "Quit"), "the button 'Quit'"))
                self.assertEqual(proc.wait(10), 0)


def main():
    global ARGS
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--program", required=True)
    parser.add_argument("--out", required=True)
    ARGS, rest = parser.parse_known_args()
    ARGS.program = os.path.abspath(ARGS.program)
    ARGS.out = os.path.abspath(ARGS.out)
    shutil.rmtree(ARGS.out, ignore_errors=True)
    os.makedirs(ARGS.out)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()

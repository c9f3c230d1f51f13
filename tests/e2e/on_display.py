# SPDX-License-Identifier: MIT
"""Runs one command on a private X display (Xvfb and openbox) and exits with its status.

The widget suites run on the offscreen platform everywhere else; here they meet what only a real
X server has: the platform's own key bindings and the primary selection.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

import xsession


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--out", required=True, help="folder for the servers' logs")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    os.makedirs(args.out, exist_ok=True)
    workdir = tempfile.mkdtemp(prefix="display-", dir=args.out)
    with xsession.XSession(workdir) as session:
        status = subprocess.run(command, env=session.env, stdin=subprocess.DEVNULL).returncode
    if status == 0:
        # The servers' logs are kept only for a run that needs looking into.
        shutil.rmtree(workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the program as ./test.sh does (installing what building and running it need, when
# missing) and starts it.
set -euo pipefail
cd "$(dirname "$0")"
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
    echo "run.sh: no display: neither DISPLAY nor WAYLAND_DISPLAY is set, so the window cannot be shown." >&2
    echo "run.sh: start it from a desktop session, or over ssh -X; for a look without one, try" >&2
    echo "        QT_QPA_PLATFORM=offscreen build/RQ054 (nothing is shown) or xvfb-run ./run.sh." >&2
    exit 1
fi
scripts/install-deps.sh build
cmake --preset release
cmake --build --preset release --target RQ054
exec build/RQ054

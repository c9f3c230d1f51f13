#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (the real-display suite included).
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
ctest --preset release -j "$(nproc)"

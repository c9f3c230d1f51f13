#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (the real-display suite included), then
# builds once more with clang and runs the suites that need no display there too, and once more
# with the address, leak and undefined-behaviour sanitizers, under which any finding fails.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
cmake --preset release
cmake --build --preset release
ctest --preset release -j "$(nproc)"
cmake --preset clang
cmake --build --preset clang
ctest --preset clang -j "$(nproc)"
cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$(nproc)"

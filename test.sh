#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs what is missing, builds, and runs every test (the real-display suite included), then
# builds once more with clang and runs the suites that need no display there too, and once more
# with the address, leak and undefined-behaviour sanitizers, under which any finding fails, and
# once as CMake users build without the presets, with CMake's default generator.
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh build test
cmake --preset release
cmake --build --preset release
ctest --preset release -j "$(nproc)"
cmake --preset clang
cmake --build --preset clang
ctest --preset clang -j "$(nproc)"
cmake --preset asan
cmake --build --preset asan
ctest --preset asan -j "$(nproc)"
# As most users and IDEs build: no preset, CMake's default generator (Unix Makefiles), which, unlike
# Ninja, makes no folder for a custom step's output by itself.
cmake -S . -B build-plain -DCMAKE_BUILD_TYPE=Release
cmake --build build-plain --parallel "$(nproc)"
build-plain/rq54-copy --version >/dev/null

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages of the lists named (build: what building and running the programs
# need, debian-packages.txt; test: what the tests and benchmarks need besides,
# debian-packages-test.txt) that are missing; installs nothing when all are there, so it is quick
# on a machine that has run it before.
#
#     scripts/install-deps.sh [build] [test]      (no list named: build)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
lists=()
for name in "${@:-build}"; do
    case "$name" in
        build) lists+=("$here/debian-packages.txt") ;;
        test) lists+=("$here/debian-packages-test.txt") ;;
        *) echo "install-deps.sh: no package list called '$name' (build, test)" >&2; exit 2 ;;
    esac
done
mapfile -t wanted < <(cat "${lists[@]}" | grep -v '^[[:space:]]*\(#\|$\)')
missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
((${#missing[@]})) || exit 0
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "Installing missing Debian packages: ${missing[*]}"
"${sudo[@]}" apt-get update -qq
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

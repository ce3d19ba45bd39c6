#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Installs the Debian packages the build, the tests and the demo need, when missing.
# Usage: tools/install_deps.sh [--demo] [extra packages...]
#   --demo   only what building and running the demo needs (no sanitizer runtime,
#            GoogleTest or Google Benchmark)
set -euo pipefail

packages=(cmake ninja-build g++ pkg-config)
if [ "${1:-}" = "--demo" ]; then
    shift
else
    packages+=(clang libclang-rt-14-dev libgtest-dev libgmock-dev libbenchmark-dev)
fi
packages+=("$@")
missing=()
for p in "${packages[@]}"; do
    dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"

#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks that every tracked C and C++ file is formatted as .clang-format says (clang-format
# 14, as Debian 12 has it): lists the files that are not and exits 1, or 0 when all are.
# Changes nothing; `clang-format -i FILE` formats one.
#   tools/check_format.sh [files...]   (default: every tracked *.c, *.cpp, *.h, ... of the tree)
set -euo pipefail
cd "$(dirname "$0")/.."

format=""
for candidate in clang-format-14 clang-format; do
    if command -v "$candidate" >/dev/null 2>&1 &&
        "$candidate" --version | grep -q 'version 14\.'; then
        format=$candidate
        break
    fi
done
if [ -z "$format" ]; then
    tools/install_deps.sh --demo clang-format-14 >&2
    format=clang-format-14
fi

if [ $# -gt 0 ]; then
    files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    mapfile -t files < <(git ls-files -- '*.c' '*.cc' '*.cpp' '*.cxx' '*.h' '*.hh' '*.hpp')
else # a copy of the sources without git: the same files, build directories left out
    mapfile -t files < <(find . -path './build*' -prune -o -path './obj-*' -prune -o -type f \
        \( -name '*.c' -o -name '*.cc' -o -name '*.cpp' -o -name '*.cxx' -o -name '*.h' \
        -o -name '*.hh' -o -name '*.hpp' \) -print | sed 's|^\./||' | sort)
fi
bad=()
for f in "${files[@]}"; do
    "$format" --style=file --dry-run -Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
    echo "check_format: ${#bad[@]} of ${#files[@]} files are not formatted as .clang-format says" \
        "(clang-format -i FILE):" >&2
    printf '  %s\n' "${bad[@]}" >&2
    exit 1
fi
echo "check_format: all ${#files[@]} files formatted"

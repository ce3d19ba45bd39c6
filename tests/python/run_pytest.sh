#!/bin/sh
# SPDX-License-Identifier: MIT
# Runs the zqdevice tests (pytest) with the first python3 that has pytest: $ZQ_PYTHON, then
# /usr/bin/python3, then python3 on the PATH. Exit code 77 (ctest: skipped) when none has it.
#   run_pytest.sh [pytest arguments...]
here=$(cd "$(dirname "$0")" && pwd)
# ZQ_PYTEST_DIR: another folder of tests to run instead (the scanner service's).
here=${ZQ_PYTEST_DIR:-$here}
for python in ${ZQ_PYTHON:-} /usr/bin/python3 python3; do
    if "$python" -c "import pytest" >/dev/null 2>&1; then
        PYTHONDONTWRITEBYTECODE=1 exec "$python" -m pytest -p no:cacheprovider -q "$here" "$@"
    fi
done
echo "skipped: no python3 with pytest (Debian: apt-get install python3-pytest)"
exit 77

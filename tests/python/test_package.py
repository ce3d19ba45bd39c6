# SPDX-License-Identifier: MIT
"""zqdevice installs offline with ordinary Python tooling: pip builds its wheel with the
setuptools already installed, and the installed package finds the library."""

import importlib.util
import os
import shutil
import subprocess
import sys

import pytest

from conftest import ROOT


def test_package_builds_and_installs_offline(tmp_path):
    for needed in ("pip", "setuptools", "wheel"):
        if importlib.util.find_spec(needed) is None:
            pytest.skip(f"{sys.executable} has no {needed}")
    source = tmp_path / "src"
    shutil.copytree(ROOT / "python", source)  # the build leaves its files beside the source
    pip = [sys.executable, "-m", "pip", "--disable-pip-version-check", "--no-input"]
    subprocess.run(
        [*pip, "wheel", "--no-build-isolation", "--no-deps", "--no-index", "-w", str(tmp_path), str(source)],
        check=True,
        capture_output=True,
        timeout=300,
    )
    wheels = list(tmp_path.glob("zqdevice-*.whl"))
    assert len(wheels) == 1
    target = tmp_path / "site"
    subprocess.run(
        [*pip, "install", "--no-deps", "--no-index", "--target", str(target), str(wheels[0])],
        check=True,
        capture_output=True,
        timeout=300,
    )
    env = dict(os.environ, PYTHONPATH=str(target))
    done = subprocess.run(
        [sys.executable, "-c", "import zqdevice; print(zqdevice.__file__); zqdevice.list()"],
        env=env,
        capture_output=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    assert done.stdout.decode().startswith(str(target))


def load_in_child(env_library):
    env = {k: v for k, v in os.environ.items() if k != "ZQDEVICE_LIBRARY"}
    if env_library is not None:
        env["ZQDEVICE_LIBRARY"] = env_library
    env["PYTHONPATH"] = str(ROOT / "python")
    code = (
        "import errno, zqdevice\n"
        "try:\n"
        "    zqdevice.list(); print('loaded', zqdevice._lib._name)\n"
        "except zqdevice.Error as e:\n"
        "    print('error', errno.errorcode[e.errno], e.strerror)\n"
    )
    done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, timeout=60)
    assert done.returncode == 0, done.stderr.decode(errors="replace")
    return done.stdout.decode().split(maxsplit=2)


def test_library_named_by_the_environment_is_the_only_one_tried():
    got = load_in_child("/nonexistent/libzq_device.so.2")
    assert got[:2] == ["error", "ENOENT"] and "/nonexistent/libzq_device.so.2" in got[2]
    assert got[2].count("tried /nonexistent/libzq_device.so.2:") == 1


def test_library_is_found_in_the_build_tree_next_to_the_source():
    if not (ROOT / "build" / "lib" / "libzq_device.so.2").exists():
        pytest.skip("no plain build in build/")
    got = load_in_child(None)
    assert got[0] == "loaded"
    assert got[1].endswith("libzq_device.so.2")

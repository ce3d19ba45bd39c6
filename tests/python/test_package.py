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

"""The stub file matches the module."""
import os
import pathlib
import subprocess
import sys

import conftest

STUB_DIR = pathlib.Path(__file__).resolve().parents[2] / "src" / "python"


def test_stubtest_passes():
    env = dict(os.environ, MYPYPATH=str(STUB_DIR), PYTHONPATH=str(conftest.BUILD_DIR))
    r = subprocess.run([sys.executable, "-m", "mypy.stubtest", "ra_rirave_div", ],
                       env=env, capture_output=True, text=True, timeout=300, cwd=str(conftest.BUILD_DIR))
    assert r.returncode == 0, r.stdout + r.stderr

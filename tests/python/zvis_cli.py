"""Runs the zvis command as a user would, from the build tree under test:
``python -m zvis`` with the build's python/ directory (the extension and the
linked-in package) on the path, so the native subcommands run the build's
zvis-native."""
from __future__ import annotations

import os
import subprocess
import sys
from typing import Mapping

import conftest


def env(extra: Mapping[str, str] | None = None) -> dict[str, str]:
    e = dict(os.environ, PYTHONPATH=str(conftest.BUILD_DIR))
    e.update(extra or {})
    return e


def argv(*args: str) -> list[str]:
    return [sys.executable, "-m", "zvis", *args]


def run(*args: str, input: bytes | None = None, timeout: float = 60,
        extra_env: Mapping[str, str] | None = None, cwd: str | None = None) -> subprocess.CompletedProcess[bytes]:
    return subprocess.run(argv(*args), input=input, capture_output=True, timeout=timeout, env=env(extra_env), cwd=cwd)

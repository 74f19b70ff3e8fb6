"""zvis: the insole kit for Python programs.

Beside the ``ra_rirave_div`` module (request builders, ``StreamParser``,
calibration, firmware update), this package offers what a program needs to get
from an insole, a recording or a mock to data: sources, columnar samples on one
clock for both feet, recordings, export, BLE, gait analysis, and the ``zvis``
command. Names are imported on first use, so ``import zvis`` stays cheap and
optional dependencies are needed only by what uses them.
"""
from __future__ import annotations

import importlib
from typing import Any

import ra_rirave_div as _module

__version__: str = _module.__version__

# name -> submodule that defines it
_LAZY = {
    "Chunk": "zvis.mock",
    "mock_chunks": "zvis.mock",
    "RecordingWriter": "zvis.recording",
    "Recording": "zvis.recording",
    "read": "zvis.recording",
    "SampleBatch": "zvis.samples",
    "SampleParser": "zvis.samples",
    "VirtualInsole": "zvis.emulator",
    "gait": "zvis.gait",  # the module itself, callable: zvis.gait(recording)
    "GaitEvent": "zvis.walking",
    "Gait": "zvis.walking",
    "Walker": "zvis.walking",
}

__all__ = sorted(_LAZY)


def __getattr__(name: str) -> Any:
    module = _LAZY.get(name)
    if module is None:
        raise AttributeError(f"module 'zvis' has no attribute {name!r}")
    value = importlib.import_module(module)
    if module != f"zvis.{name}":
        value = getattr(value, name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(set(globals()) | set(_LAZY))

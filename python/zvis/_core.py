"""The kit's core as the zvis package reaches it.

The extension file that holds ``ra_rirave_div`` also holds ``zvis._native``,
the package's entry points into the same core: loading it from that file
(rather than from a second copy) keeps one core per process, so the callback
slots, registries and workers are shared whichever module a program imports
first.
"""
from __future__ import annotations

import importlib.machinery
import importlib.util
import sys
from types import ModuleType
from typing import TYPE_CHECKING

import ra_rirave_div

__all__ = ["native"]


def _load_native() -> ModuleType:
    name = "zvis._native"
    if name in sys.modules:
        return sys.modules[name]
    path = ra_rirave_div.__file__
    assert path is not None
    loader = importlib.machinery.ExtensionFileLoader(name, path)
    module_spec = importlib.util.spec_from_file_location(name, path, loader=loader)
    if module_spec is None:  # pragma: no cover - only with a broken installation
        raise ImportError(f"cannot load {name} from {path}")
    module = importlib.util.module_from_spec(module_spec)
    loader.exec_module(module)
    sys.modules[name] = module
    return module


if TYPE_CHECKING:
    # Type checkers read the module's stub, zvis/_native.pyi.
    from zvis import _native as native
else:
    native = _load_native()

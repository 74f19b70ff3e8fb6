"""Imports ra_rirave_div from the CMake build directory named by
ZVIS_BUILD_DIR (default <repo>/build)."""
import ctypes
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD_DIR = pathlib.Path(os.environ.get("ZVIS_BUILD_DIR", ROOT / "build")).resolve()
sys.path.insert(0, str(BUILD_DIR))

import ra_rirave_div  # noqa: E402

if pathlib.Path(ra_rirave_div.__file__).resolve().parent != BUILD_DIR:
    raise RuntimeError(f"ra_rirave_div imported from {ra_rirave_div.__file__}, not from {BUILD_DIR}")


@pytest.fixture(scope="session")
def mod():
    return ra_rirave_div


@pytest.fixture(scope="session")
def core():
    """The zvis_ C functions of the module's own core."""
    return ctypes.CDLL(ra_rirave_div.__file__)


@pytest.fixture(scope="session")
def logging_on(core):
    core.zvis_initialize_logging(4)


@pytest.fixture(autouse=True)
def empty_callback_slots():
    yield
    ra_rirave_div.register_ble_write_callback(None)
    ra_rirave_div.register_device_event_callback(None)
    ra_rirave_div.register_dfu_progress_callback(None)

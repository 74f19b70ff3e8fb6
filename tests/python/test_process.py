"""Behaviour that needs a fresh process: the module's own core log, and
exiting while firmware-update threads still call back."""
import os
import pathlib
import subprocess
import sys

import pytest

import conftest

HERE = pathlib.Path(__file__).resolve().parent


def run(code: str, timeout=60):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(conftest.BUILD_DIR), str(HERE)]))
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, timeout=timeout)


def test_ctypes_switches_on_the_log_of_the_modules_core():
    r = run("""
import ctypes, ra_rirave_div as m
from insole import frame, device_event
def cb(dev, ev):
    raise KeyError(ev["event_type"])
m.register_device_event_callback(cb)
m.feed_received_data("d", frame(device_event(1, 6)))
print("--- logging on", flush=True)
ctypes.CDLL(m.__file__).zvis_initialize_logging(4)
m.feed_received_data("d", frame(device_event(1, 6)))
""")
    assert r.returncode == 0, r.stderr
    before, after = r.stdout.split("--- logging on\n")
    assert before == ""
    assert "[Core][ERROR][python] Error calling Python device event callback: " in after
    assert "KeyError: 6" in after


@pytest.mark.parametrize("delay", [0.0, 0.6, 4.0])
def test_exit_while_an_update_runs(delay):
    r = run(f"""
import time, ra_rirave_div as m
m.register_ble_write_callback(lambda dev, data: None)
m.register_dfu_progress_callback(lambda dev, p: print(p["state"], flush=True))
m.start_dfu("exit-test", bytes(10240))
m.start_mock_dfu("exit-test")
time.sleep({delay})
""")
    assert r.returncode == 0, (r.returncode, r.stderr)
    assert "Fatal" not in r.stderr and "terminate" not in r.stderr
    if delay >= 4.0:
        assert "3" in r.stdout.split()  # uploading had begun before the exit


def test_no_callback_runs_once_the_interpreter_exits():
    # `late` is registered before the import, so it runs after the module's
    # own exit hook; while it sleeps the update would still report progress.
    r = run("""
import atexit, time
def late():
    print("late-start", flush=True)
    time.sleep(1.0)
    print("late-end", flush=True)
atexit.register(late)
import ra_rirave_div as m
m.register_ble_write_callback(lambda dev, data: None)
m.register_dfu_progress_callback(lambda dev, p: print("cb", p["state"], flush=True))
m.start_dfu("exit-late", bytes(10240))
m.start_mock_dfu("exit-late")
time.sleep(4.0)
""")
    assert r.returncode == 0, r.stderr
    before, _, after = r.stdout.partition("late-start\n")
    assert "cb 3" in before, r.stdout  # the upload was under way
    assert after == "late-end\n", r.stdout

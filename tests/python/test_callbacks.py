"""Callback registration and the forwarders, through the module's own core."""
import ctypes
import threading
import time

from insole import device_event, frame


class DeviceEvent(ctypes.Structure):
    _fields_ = [("timestamp_ms", ctypes.c_uint32), ("type", ctypes.c_int32)]


class DfuProgress(ctypes.Structure):
    _fields_ = [("event_type", ctypes.c_int32), ("percentage", ctypes.c_double),
                ("speed_kbps", ctypes.c_double), ("eta_secs", ctypes.c_double), ("message", ctypes.c_char_p)]


EVENT_CB = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.POINTER(DeviceEvent))
PROGRESS_CB = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.POINTER(DfuProgress))


def wait_for(predicate, timeout=20.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return predicate()


def test_device_event_reaches_python_and_c_registrations_replace_each_other(mod, core):
    py_seen, c_seen = [], []
    mod.register_device_event_callback(lambda dev, ev: py_seen.append((dev, ev)))
    mod.feed_received_data("left-\u00e9", frame(device_event(1234, 6)))
    assert py_seen == [("left-\u00e9", {"timestamp_ms": 1234, "event_type": 6})]

    c_cb = EVENT_CB(lambda dev, ev: c_seen.append((dev, ev.contents.timestamp_ms, ev.contents.type)))
    core.zvis_set_device_event_callback(c_cb)
    mod.feed_received_data("left", frame(device_event(5, 7)))
    assert c_seen == [(b"left", 5, 7)]
    assert len(py_seen) == 1

    mod.register_device_event_callback(lambda dev, ev: py_seen.append((dev, ev)))
    mod.feed_received_data("left", bytearray(frame(device_event(6, 8))))
    assert len(c_seen) == 1
    assert py_seen[-1] == ("left", {"timestamp_ms": 6, "event_type": 8})

    mod.register_device_event_callback(None)
    mod.feed_received_data("left", list(frame(device_event(7, 8))))
    assert len(py_seen) == 2


def test_raising_callback_is_logged_and_the_core_carries_on(mod, logging_on, capfd):
    def boom(dev, ev):
        raise ValueError("boom " + dev)

    mod.register_device_event_callback(boom)
    capfd.readouterr()
    mod.feed_received_data("dev", frame(device_event(1, 6)) + frame(device_event(2, 7)))
    out = capfd.readouterr().out
    lines = [l for l in out.splitlines() if "Error calling Python device event callback: " in l]
    assert len(lines) == 2, out
    assert lines[0].startswith("[Core][ERROR][python] Error calling Python device event callback: ")
    assert "Traceback" in out and "in boom" in out and "ValueError: boom dev" in out


def test_callback_reference_held_by_slot(mod):
    import sys

    def cb(dev, ev):
        pass

    base = sys.getrefcount(cb)
    for _ in range(1000):
        mod.register_device_event_callback(cb)
    assert sys.getrefcount(cb) == base + 1
    mod.register_device_event_callback(None)
    assert sys.getrefcount(cb) == base


def test_dfu_with_non_callable_write_callback_completes(mod, logging_on, capfd):
    progress = []
    done = threading.Event()

    def on_progress(dev, p):
        progress.append((dev, p))
        if p["state"] in (6, 7, 8):
            done.set()

    mod.register_ble_write_callback(42)
    mod.register_dfu_progress_callback(on_progress)
    mod.start_dfu("dfu-42", bytes(range(256)) * 40)  # 10240 bytes
    mod.start_mock_dfu("dfu-42")
    assert done.wait(30), progress
    out = capfd.readouterr().out
    assert progress[0] == ("dfu-42", {"state": 0, "percentage": 0.0, "speed_kbps": 0.0, "eta_secs": 0.0,
                                      "message": "Loading firmware..."})
    assert [p["state"] for _, p in progress][-1] == 6
    assert all(type(p[k]) is float for _, p in progress for k in ("percentage", "speed_kbps", "eta_secs"))
    errors = [l for l in out.splitlines() if l.startswith("[Core][ERROR][python] Error calling Python BLE write callback: ")]
    assert errors and "TypeError" in out and "not callable" in out


def test_progress_after_unregistering_goes_to_a_later_c_callback(mod, core):
    seen = []
    mod.register_dfu_progress_callback(lambda dev, p: seen.append(p))
    mod.register_dfu_progress_callback(None)
    mod.start_dfu("no-writer", b"\x01" * 16)  # no BLE-write callback: fails at the handshake
    time.sleep(1.5)
    assert seen == []

    c_seen = []
    c_cb = PROGRESS_CB(lambda dev, p: c_seen.append((dev, p.contents.event_type)))
    core.zvis_set_dfu_progress_callback(c_cb)
    mod.start_dfu("no-writer-2", b"")
    assert wait_for(lambda: any(d == b"no-writer-2" and t in (6, 7, 8) for d, t in c_seen))
    assert [t for d, t in c_seen if d == b"no-writer-2"][0] == 0
    core.zvis_set_dfu_progress_callback(None)


def test_callback_may_call_back_into_the_module(mod):
    seen = []

    def on_event(dev, ev):
        seen.append(ev["event_type"])
        if len(seen) < 3:
            mod.feed_received_data(dev, frame(device_event(0, ev["event_type"] + 1)))

    mod.register_device_event_callback(on_event)
    mod.feed_received_data("nested", frame(device_event(0, 1)))
    assert seen == [1, 2, 3]


def test_foreign_thread_feed(mod):
    seen = []
    mod.register_device_event_callback(lambda dev, ev: seen.append((threading.get_ident(), ev["event_type"])))
    t = threading.Thread(target=lambda: mod.feed_received_data("t", frame(device_event(1, 4))))
    t.start()
    t.join()
    assert seen == [(t.ident, 4)]

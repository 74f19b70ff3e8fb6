"""Plot insole data: the 48 pressure channels of each foot over time as a heat
map, and the accelerometer traces.

Record a few seconds of the kit's mock stream (no insole needed):

    python plot_pressure.py --seconds 5 -o pressure.png

or plot a captured byte stream (the concatenated notifications of one or
more insoles, as written by a BLE logger):

    python plot_pressure.py --capture left.bin -o pressure.png

The mock stream is a function of the C interface; it is reached here through
ctypes on the module's own file, which carries the same core as the module.
"""

from __future__ import annotations

import argparse
import ctypes
import json
import sys
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

import ra_rirave_div as rr

CHANNELS = rr.PRESSURE_CHANNELS
FEET = {rr.DEVICE_LEFT: "left", rr.DEVICE_RIGHT: "right"}


@dataclass
class FootTrace:
    """Samples of one foot, in arrival order."""

    times_s: list[float] = field(default_factory=list)
    pressure: list[list[int]] = field(default_factory=list)
    acc_mg: list[tuple[float, float, float]] = field(default_factory=list)

    def add(self, timestamp_ms: int, pressure: list[int], acc_mg: tuple[float, float, float]) -> None:
        self.times_s.append(timestamp_ms / 1000.0)
        row = list(pressure[:CHANNELS])
        self.pressure.append(row + [0] * (CHANNELS - len(row)))
        self.acc_mg.append(acc_mg)


# ---- recording the mock stream through the C interface ----------------------


class PressureRecord(ctypes.Structure):
    _fields_ = [
        ("seq_num", ctypes.c_uint32),
        ("timestamp_ms", ctypes.c_uint32),
        ("pressure_count", ctypes.c_uint8),
        ("raw_pressure_count", ctypes.c_uint8),
        ("pressure", ctypes.c_int32 * CHANNELS),
        ("raw_pressure", ctypes.c_int32 * CHANNELS),
    ]


class ImuRecord(ctypes.Structure):
    _fields_ = [
        ("device_id", ctypes.c_uint8),
        ("timestamp_ms", ctypes.c_uint32),
        *[(name, ctypes.c_int16) for name in ("acc_x", "acc_y", "acc_z", "gyro_x", "gyro_y", "gyro_z")],
        *[
            (name, ctypes.c_int32)
            for name in ("raw_acc_x", "raw_acc_y", "raw_acc_z", "raw_gyro_x", "raw_gyro_y", "raw_gyro_z")
        ],
        *[
            (name, ctypes.c_float)
            for name in (
                "acc_scale", "gyro_scale", "acc_x_mg", "acc_y_mg", "acc_z_mg",
                "gyro_x_dps", "gyro_y_dps", "gyro_z_dps",
            )
        ],
    ]


PRESSURE_CB = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.POINTER(PressureRecord))
IMU_CB = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.POINTER(ImuRecord))


def record_mock(seconds: float) -> dict[str, FootTrace]:
    """Runs the mock stream for both feet and collects what the callbacks get."""
    core = ctypes.CDLL(rr.__file__)
    core.zvis_start_mock_stream.argtypes = [ctypes.c_char_p]
    core.zvis_set_pressure_callback.argtypes = [PRESSURE_CB]
    core.zvis_set_imu_callback.argtypes = [IMU_CB]

    traces = {"left": FootTrace(), "right": FootTrace()}
    lock = threading.Lock()
    last_acc: dict[str, tuple[float, float, float]] = {}

    # Within one sample the kit calls pressure before IMU; pair each pressure
    # record with the IMU record that follows it.
    pending: dict[str, tuple[int, list[int]]] = {}

    def on_pressure(device_id: bytes, rec: ctypes._Pointer) -> None:  # type: ignore[type-arg]
        r = rec.contents
        with lock:
            pending[device_id.decode()] = (r.timestamp_ms, list(r.pressure[: r.pressure_count]))

    def on_imu(device_id: bytes, rec: ctypes._Pointer) -> None:  # type: ignore[type-arg]
        r = rec.contents
        foot = device_id.decode()
        acc = (r.acc_x_mg, r.acc_y_mg, r.acc_z_mg)
        with lock:
            last_acc[foot] = acc
            if foot in pending and foot in traces:
                ts, pressure = pending.pop(foot)
                traces[foot].add(ts, pressure, acc)

    pressure_cb = PRESSURE_CB(on_pressure)
    imu_cb = IMU_CB(on_imu)
    core.zvis_set_pressure_callback(pressure_cb)
    core.zvis_set_imu_callback(imu_cb)
    try:
        for foot in traces:
            core.zvis_start_mock_stream(foot.encode())
        time.sleep(seconds)
    finally:
        core.zvis_stop_mock_stream()
        time.sleep(0.1)  # the workers end within one 20 ms period
        core.zvis_set_pressure_callback(PRESSURE_CB())
        core.zvis_set_imu_callback(IMU_CB())
    return traces


# ---- reading a capture ----------------------------------------------------------


def read_capture(path: Path, chunk_size: int = 244) -> dict[str, FootTrace]:
    """Decodes a captured byte stream; each sample goes to the foot it names."""
    traces = {"left": FootTrace(), "right": FootTrace()}
    parser = rr.StreamParser()
    data = path.read_bytes()
    for start in range(0, len(data), chunk_size):
        try:
            texts = parser.push(data[start : start + chunk_size])
        except ValueError as exc:  # a corrupt frame costs that frame only
            print(f"skipped a frame: {exc}", file=sys.stderr)
            continue
        for text in texts:
            sample = json.loads(text).get("sensorData")
            if not sample:
                continue
            foot = {"DEVICE_LEFT": "left", "DEVICE_RIGHT": "right"}.get(sample.get("deviceId"), "left")
            pressure = sample.get("pressureData", {}).get("pressure", [])
            imu = sample.get("imuData", {})
            acc = (imu.get("accXMg", 0.0), imu.get("accYMg", 0.0), imu.get("accZMg", 0.0))
            traces[foot].add(sample.get("timestampMs", 0), pressure, acc)
    return traces


# ---- plotting ----------------------------------------------------------------------


def plot(traces: dict[str, FootTrace], out: Path) -> None:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    feet = [foot for foot, trace in traces.items() if trace.times_s]
    if not feet:
        raise SystemExit("no sensor samples to plot")
    fig, axes = plt.subplots(2, len(feet), figsize=(6 * len(feet), 7), squeeze=False, constrained_layout=True)
    for col, foot in enumerate(feet):
        trace = traces[foot]
        t0, t1 = trace.times_s[0], trace.times_s[-1]
        heat = axes[0][col]
        # One row per channel, one column per sample.
        image = heat.imshow(
            list(map(list, zip(*trace.pressure))),
            aspect="auto",
            origin="lower",
            extent=(t0, t1 if t1 > t0 else t0 + 0.02, -0.5, CHANNELS - 0.5),
            cmap="inferno",
        )
        heat.set_title(f"{foot} foot: pressure channels")
        heat.set_xlabel("device time (s)")
        heat.set_ylabel("channel")
        fig.colorbar(image, ax=heat, label="pressure")

        imu = axes[1][col]
        for axis, name in enumerate("xyz"):
            imu.plot(trace.times_s, [a[axis] for a in trace.acc_mg], label=f"acc {name}")
        imu.set_title(f"{foot} foot: acceleration")
        imu.set_xlabel("device time (s)")
        imu.set_ylabel("milli-g")
        imu.legend(loc="center right")
    fig.savefig(out, dpi=100)
    plt.close(fig)


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    source = ap.add_mutually_exclusive_group()
    source.add_argument("--seconds", type=float, default=5.0, help="seconds of mock stream to record (default 5)")
    source.add_argument("--capture", type=Path, help="plot a captured byte stream instead")
    ap.add_argument("-o", "--output", type=Path, default=Path("pressure.png"), help="PNG file to write")
    args = ap.parse_args(argv)

    traces = read_capture(args.capture) if args.capture else record_mock(args.seconds)
    plot(traces, args.output)
    counts = ", ".join(f"{foot}: {len(t.times_s)} samples" for foot, t in traces.items())
    print(f"wrote {args.output} ({counts})")
    return 0


if __name__ == "__main__":
    sys.exit(main())

"""Plot insole data: the 48 pressure channels of each foot over time as a heat
map, and the accelerometer traces.

Plot a few seconds of the kit's mock pair (no insole needed):

    python plot_pressure.py --seconds 5 -o pressure.png

or plot a captured byte stream (the concatenated notifications of one or
more insoles, as written by a BLE logger):

    python plot_pressure.py --capture left.bin -o pressure.png

Both go through zvis.SampleParser, which turns notifications into numpy
columns (pressure N x 48, acceleration N x 3 in milli-g, ...).
"""

from __future__ import annotations

import argparse
import sys
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

import ra_rirave_div as rr
import zvis

CHANNELS = rr.PRESSURE_CHANNELS


@dataclass
class FootTrace:
    """Samples of one foot, in arrival order."""

    times_s: list[float] = field(default_factory=list)
    pressure: list[list[int]] = field(default_factory=list)
    acc_mg: list[tuple[float, float, float]] = field(default_factory=list)

    def add(self, batch: zvis.SampleBatch, rows: np.ndarray | slice = slice(None)) -> None:
        """Appends the given rows of a batch: device time, pressure (cells the
        insole did not send as 0), acceleration (absent as 0)."""
        self.times_s += (batch.device_time_ms[rows] / 1000.0).tolist()
        cells = np.arange(CHANNELS) < batch.pressure_count[rows, None]
        self.pressure += np.where(cells, batch.pressure[rows], 0).tolist()
        self.acc_mg += [tuple(a) for a in np.nan_to_num(batch.acc[rows]).tolist()]


def record_mock(seconds: float) -> dict[str, FootTrace]:
    """The mock pair's samples for the given stretch of time."""
    parsers = {foot: zvis.SampleParser(foot) for foot in ("left", "right")}
    traces = {foot: FootTrace() for foot in parsers}
    for chunk in zvis.mock_chunks(seconds):
        traces[chunk.foot].add(parsers[chunk.foot].push(chunk.data, chunk.host_time_ns))
    return traces


def read_capture(path: Path) -> dict[str, FootTrace]:
    """Decodes a captured byte stream; each sample goes to the foot it names
    (a sample naming none counts as left)."""
    parser = zvis.SampleParser("left")
    batch = parser.push(path.read_bytes())
    skipped = parser.stats()["decode_failures"]
    if skipped:  # a corrupt frame costs that frame only
        print(f"skipped {skipped} undecodable frame(s)", file=sys.stderr)
    right = batch.device_id == rr.DEVICE_RIGHT
    traces = {"left": FootTrace(), "right": FootTrace()}
    traces["left"].add(batch, ~right)
    traces["right"].add(batch, right)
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

#!/usr/bin/env python3
"""Gait analysis of a one-hour recording of both feet, against a plain
Python loop over the same data.

Cases, on the same samples (the walking model at 110 steps/min, 2 % noise,
1 % of samples lost, 180 000 samples per foot):
  - kit: ``zvis.gait.analyse`` (events of both feet and every step's metrics);
  - loop: the same steps found by a per-sample Python loop (load summed per
    sample, running min/max of the load over the same window with deques,
    the same hysteresis) and stance/swing/stride per step, as one would
    write it without numpy.

Goal: the kit takes at most 1 s for the hour.

Fairness: every case runs the same number of rounds, the cases take turns
within each round, and each round is timed in CPU time of this process. The
report gives min and median per case and the ratio of the medians.

Usage: python3 bench/python_gait_bench.py [--build-dir DIR] [--rounds N] [--minutes M]
The module is imported from DIR or DIR/python (default: $ZVIS_BUILD_DIR or
<repo>/build).
"""
from __future__ import annotations

import argparse
import collections
import os
import pathlib
import statistics
import sys
import time
from typing import Any

ROOT = pathlib.Path(__file__).resolve().parent.parent


def recording(minutes: float) -> Any:
    import numpy as np

    from zvis.walking import Gait, Walker, sample_times, to_batch

    g = Gait(cadence=110, noise=0.02, baseline_drift=0.05)
    rng = np.random.default_rng(1)
    feet = {}
    for foot in ("left", "right"):
        t = sample_times(minutes * 60.0)
        keep = rng.random(len(t)) >= 0.01
        feet[foot] = to_batch(foot, Walker(foot, g, seed=1).samples(t), keep=keep)

    class Recording:
        left = feet["left"]
        right = feet["right"]

    return Recording()


def plain_loop(rec: Any) -> int:
    """Per-sample Python: the detector's triggers and per-step times."""
    from zvis.gait import DetectorSettings

    s = DetectorSettings()
    steps = 0
    for batch in (rec.left, rec.right):
        times = batch.time_s.tolist()
        rows = batch.pressure.tolist()
        lo_q: collections.deque[tuple[int, float]] = collections.deque()
        hi_q: collections.deque[tuple[int, float]] = collections.deque()
        on = False
        contact = toe_off = -1.0
        table = []
        for i, (t, row) in enumerate(zip(times, rows)):
            load = sum(row) / 1000.0
            while lo_q and lo_q[-1][1] >= load:
                lo_q.pop()
            lo_q.append((i, load))
            while hi_q and hi_q[-1][1] <= load:
                hi_q.pop()
            hi_q.append((i, load))
            if lo_q[0][0] <= i - s.window:
                lo_q.popleft()
            if hi_q[0][0] <= i - s.window:
                hi_q.popleft()
            lo, hi = lo_q[0][1], hi_q[0][1]
            span = hi - lo
            if not on:
                if load > lo + s.on_fraction * span and span >= s.min_step_load_n and lo <= s.unloaded_ratio * hi:
                    on = True
                    if contact >= 0 and toe_off >= 0:
                        table.append((contact, toe_off - contact, t - toe_off, t - contact))
                    contact = t
            elif load < lo + s.off_fraction * span:
                on = False
                toe_off = t
        steps += len(table)
    return steps


def kit(rec: Any) -> int:
    from zvis import gait

    return len(gait.analyse(rec))


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build-dir", default=os.environ.get("ZVIS_BUILD_DIR", str(ROOT / "build")))
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--minutes", type=float, default=60.0)
    args = ap.parse_args()
    sys.path.insert(0, str(pathlib.Path(args.build_dir) / "python"))
    sys.path.insert(0, str(pathlib.Path(args.build_dir)))

    rec = recording(args.minutes)
    n = len(rec.left) + len(rec.right)
    cases = {"kit (zvis.gait.analyse)": kit, "plain Python loop": plain_loop}
    results: dict[str, int] = {}
    times: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(args.rounds):
        for name, fn in cases.items():
            t0 = time.process_time()
            results[name] = fn(rec)
            times[name].append(time.process_time() - t0)
    print(f"gait analysis of {args.minutes:g} min of both feet ({n} samples), {args.rounds} rounds, CPU time")
    base = statistics.median(times["plain Python loop"])
    for name, ts in times.items():
        med = statistics.median(ts)
        print(f"  {name:<26} min {min(ts):7.3f} s  median {med:7.3f} s  "
              f"x{base / med:6.1f} vs loop  ({results[name]} steps)")
    kit_median = statistics.median(times["kit (zvis.gait.analyse)"])
    goal = 1.0 * args.minutes / 60.0
    print(f"  goal: kit <= {goal:.2f} s: {'met' if kit_median <= goal else 'NOT met'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Recordings in bulk, against their peers, in one run.

  1. `zvis export` of a recording to Parquet against `zvis decode` (the
     native tool, JSON lines) of the same notification bytes (the two feet as
     two captures), in MB/s of notification bytes; each run is a child
     process, timed by its CPU time (user + system, all threads) and measured
     for peak RSS (at two input sizes, to show it does not grow).
  2. `zvis.read` of a capture against a Python loop of protobuf (upb)
     ParseFromString + np.array(pressure) per message (payloads already split
     out of their frames, in the peer's favour), in-process CPU time.

Cases of a group run in turn within each round (interleaved), the same number
of rounds each; min and median are reported, and the ratio of the minima.

Goals: export >= 2x decode's MB/s with peak RSS <= 128 MB at any size; read
>= 20x the protobuf loop.

  3. Peak RSS of `zvis export` to Parquet and CSV at more input sizes
     (--rss-mb), to show it stays flat.

Usage: python3 bench/python_recording_bench.py [--build-dir DIR] [--rounds N]
       [--recording-mb N] [--capture-mb N] [--rss-mb N ...] [--workdir DIR]
Needs protoc on PATH (for the protobuf peer) and pyarrow.
"""
from __future__ import annotations

import argparse
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time
from typing import Callable

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def setup_path(build_dir: pathlib.Path) -> None:
    sys.path.insert(0, str(build_dir / "python"))
    sys.path.insert(0, str(HERE))  # python_bench: the protobuf peer's class


def make_inputs(workdir: pathlib.Path, recording_mb: float, capture_mb: float) -> dict[str, pathlib.Path]:
    """A recording of both mock feet, the same notifications as one capture
    per foot, a smaller recording (for RSS at another size), and a left-foot
    capture for the read benchmark."""
    from zvis._core import native

    def record_file(path: pathlib.Path, mb: float, captures: dict[str, pathlib.Path] | None) -> None:
        header = native.recording_header(time.time_ns(), 1_000_000_000, "bench")
        outs = {foot: open(p, "wb") for foot, p in (captures or {}).items()}
        with open(path, "wb") as f:
            f.write(header)
            size, n = len(header), 0
            while size < mb * 1e6:
                n += 1
                parts = []
                for foot in ("left", "right"):
                    data = native.mock_sample_frame(foot, n)
                    parts.append(native.recording_record(1, foot, 1_000_000_000 + 20_000_000 * n, data))
                    if foot in outs:
                        outs[foot].write(data)
                chunk = b"".join(parts)
                f.write(chunk)
                size += len(chunk)
        for o in outs.values():
            o.close()

    paths = {
        "recording": workdir / "big.zvr", "left": workdir / "big.left.bin", "right": workdir / "big.right.bin",
        "small": workdir / "small.zvr", "capture": workdir / "capture.left.bin",
    }
    record_file(paths["recording"], recording_mb, {"left": paths["left"], "right": paths["right"]})
    record_file(paths["small"], recording_mb / 4, None)
    with open(paths["capture"], "wb") as f:
        n, size = 0, 0
        while size < capture_mb * 1e6:
            n += 1
            data = native.mock_sample_frame("left", n)
            f.write(data)
            size += len(data)
    return paths


def make_recording(path: pathlib.Path, mb: float) -> None:
    """A recording of both mock feet, written many records at a time."""
    from zvis._core import native

    with open(path, "wb") as f:
        header = native.recording_header(time.time_ns(), 1_000_000_000, "bench")
        f.write(header)
        size, n = len(header), 0
        while size < mb * 1e6:
            parts = []
            for _ in range(500):
                n += 1
                for foot in ("left", "right"):
                    parts.append(native.recording_record(1, foot, 1_000_000_000 + 20_000_000 * n,
                                                         native.mock_sample_frame(foot, n)))
            chunk = b"".join(parts)
            f.write(chunk)
            size += len(chunk)


def bench_rss(sizes: list[float], build_dir: pathlib.Path, workdir: pathlib.Path) -> None:
    env = dict(os.environ, PYTHONPATH=str(build_dir / "python"))
    print("\n## export peak RSS by input size (goal <= 128 MiB at any size)")
    for mb in sizes:
        path = workdir / f"rss{mb:g}.zvr"
        make_recording(path, mb)
        for suffix in (".parquet", ".csv"):
            out = workdir / f"rss{suffix}"
            cpu, peak = run_child([sys.executable, "-m", "zvis", "export", "-q", str(path), "-o", str(out)], env)
            print(f"{mb:6.0f} MB recording -> {suffix:<8} peak RSS {peak / 2**20:6.1f} MiB  CPU {cpu:6.2f} s")
        path.unlink()


def run_child(argv: list[str], env: dict[str, str]) -> tuple[float, int]:
    """CPU seconds (user + system) and peak RSS (bytes) of a child process."""
    with open(os.devnull, "wb") as null:
        child = subprocess.Popen(argv, stdout=null, stderr=subprocess.PIPE, env=env)
        assert child.stderr is not None
        err = child.stderr.read()
        _, status, usage = os.wait4(child.pid, 0)
        child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        raise RuntimeError(f"{argv} failed: {err.decode(errors='replace')}")
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss * 1024


def summary(name: str, times: list[float], mb: float) -> str:
    return (f"{name:<44} min {min(times):8.3f} s  median {statistics.median(times):8.3f} s  "
            f"{mb / min(times):8.1f} MB/s")


def bench_export(paths: dict[str, pathlib.Path], build_dir: pathlib.Path, rounds: int, workdir: pathlib.Path) -> None:
    env = dict(os.environ, PYTHONPATH=str(build_dir / "python"))
    tool = str(build_dir / "bin" / "zvis-native")
    notification_mb = (paths["left"].stat().st_size + paths["right"].stat().st_size) / 1e6
    out = workdir / "out.parquet"

    def decode_both() -> tuple[float, int]:
        left_cpu, left_rss = run_child([tool, "decode", str(paths["left"])], env)
        right_cpu, right_rss = run_child([tool, "decode", str(paths["right"])], env)
        return left_cpu + right_cpu, max(left_rss, right_rss)

    cases: dict[str, Callable[[], tuple[float, int]]] = {
        "zvis export (Parquet)": lambda: run_child(
            [sys.executable, "-m", "zvis", "export", "-q", str(paths["recording"]), "-o", str(out)], env),
        "zvis decode (left + right captures)": decode_both,
    }
    times: dict[str, list[float]] = {k: [] for k in cases}
    rss: dict[str, int] = {k: 0 for k in cases}
    for _ in range(rounds):
        for name, case in cases.items():
            cpu, peak = case()
            times[name].append(cpu)
            rss[name] = max(rss[name], peak)
    small_rss = max(run_child([sys.executable, "-m", "zvis", "export", "-q", str(paths["small"]), "-o", str(out)],
                              env)[1] for _ in range(rounds))
    print(f"\n## export vs decode: {notification_mb:.1f} MB of notification bytes "
          f"(recording file {paths['recording'].stat().st_size / 1e6:.1f} MB), {rounds} rounds, CPU time")
    for name in cases:
        print(summary(name, times[name], notification_mb) + f"  peak RSS {rss[name] / 2**20:6.1f} MiB")
    ratio = min(times["zvis decode (left + right captures)"]) / min(times["zvis export (Parquet)"])
    print(f"export MB/s / decode MB/s = {ratio:.2f} (goal >= 2)")
    print(f"export peak RSS: {rss['zvis export (Parquet)'] / 2**20:.1f} MiB at "
          f"{paths['recording'].stat().st_size / 1e6:.0f} MB, {small_rss / 2**20:.1f} MiB at "
          f"{paths['small'].stat().st_size / 1e6:.0f} MB (goal <= 128 MiB)")


def bench_read(paths: dict[str, pathlib.Path], rounds: int) -> None:
    import numpy as np

    import zvis
    from python_bench import load_protobuf_class

    cls = load_protobuf_class()  # type: ignore[no-untyped-call]
    data = paths["capture"].read_bytes()
    payloads = []
    at = 0
    while at < len(data):  # the mock's frames: 11-byte header, payload, 2-byte CRC
        length = int.from_bytes(data[at + 6:at + 8], "little")
        payloads.append(data[at + 11:at + 11 + length])
        at += 13 + length
    mb = len(data) / 1e6

    def protobuf_loop() -> int:
        n = 0
        for p in payloads:
            m = cls.FromString(p)
            n += len(np.array(m.sensor_data.pressure_data.pressure, dtype=np.int32))
        return n

    def read() -> int:
        r = zvis.read(left=paths["capture"])
        assert r.left is not None
        return int(r.left.pressure.size)

    cases = {"zvis.read (capture)": read, "protobuf ParseFromString + np.array loop": protobuf_loop}
    results = {name: case() for name, case in cases.items()}  # warm-up, and both must see the same data
    assert results["zvis.read (capture)"] == results["protobuf ParseFromString + np.array loop"], results
    times: dict[str, list[float]] = {k: [] for k in cases}
    for _ in range(rounds):
        for name, case in cases.items():
            t0 = time.process_time()
            case()
            times[name].append(time.process_time() - t0)
    print(f"\n## read: {mb:.1f} MB capture, {len(payloads)} messages, {rounds} rounds, CPU time")
    for name in cases:
        print(summary(name, times[name], mb) + f"  {min(times[name]) / len(payloads) * 1e6:6.2f} us/message")
    ratio = min(times["protobuf ParseFromString + np.array loop"]) / min(times["zvis.read (capture)"])
    print(f"zvis.read speed-up over the protobuf loop = {ratio:.1f}x (goal >= 20)")


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--build-dir", type=pathlib.Path,
                   default=pathlib.Path(os.environ.get("ZVIS_BUILD_DIR", ROOT / "build")))
    p.add_argument("--rounds", type=int, default=3)
    p.add_argument("--recording-mb", type=float, default=200)
    p.add_argument("--capture-mb", type=float, default=100)
    p.add_argument("--rss-mb", type=float, nargs="*", default=[], metavar="N",
                   help="recording sizes (MB) to measure export's peak RSS at, e.g. 400 800")
    p.add_argument("--workdir", type=pathlib.Path)
    args = p.parse_args()
    build_dir = args.build_dir.resolve()
    setup_path(build_dir)
    with tempfile.TemporaryDirectory(dir=args.workdir) as tmp:
        workdir = pathlib.Path(tmp)
        t0 = time.monotonic()
        paths = make_inputs(workdir, args.recording_mb, args.capture_mb)
        print(f"inputs made in {time.monotonic() - t0:.1f} s")
        bench_export(paths, build_dir, args.rounds, workdir)
        # Before the read benchmark grows this process: a child's peak RSS
        # counts this process's size from before its exec.
        bench_rss(args.rss_mb, build_dir, workdir)
        bench_read(paths, args.rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())

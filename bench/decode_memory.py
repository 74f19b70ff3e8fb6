#!/usr/bin/env python3
"""Peak memory and throughput of `zvis decode` on a large capture.

Makes a capture of --mb megabytes with `zvis-native capture` (the mock
insole's frames), then runs `zvis-native decode FILE > /dev/null` under
/usr/bin/time -v, --rounds times per program. With --baseline, a second
build of the program runs in the same session, rounds interleaved, so both
see the same machine load.

Reports per program the peak RSS (max over rounds) and MB/s from CPU time
(user + sys) and from wall time, min and median over the rounds, and the
ratio of the median CPU throughputs when there is a baseline.

Usage: python3 bench/decode_memory.py [--tool BUILD/bin/zvis-native]
           [--baseline OTHER/zvis-native] [--mb 200] [--rounds 3]
"""
from __future__ import annotations

import argparse
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
TIME = "/usr/bin/time"


def make_capture(tool: str, path: pathlib.Path, megabytes: int) -> int:
    # One mock frame is a fixed size; ask for enough samples to reach the size.
    probe = subprocess.run([tool, "capture", "--samples", "100"], capture_output=True, check=True).stdout
    samples = max(1, megabytes * 1_000_000 * 100 // len(probe))
    subprocess.run([tool, "capture", "--samples", str(samples), "-o", str(path)], check=True)
    return path.stat().st_size


def parse_time_v(report: str) -> dict[str, float]:
    def field(name: str) -> str:
        m = re.search(rf"^\s*{re.escape(name)}: (.+)$", report, re.M)
        if m is None:
            raise RuntimeError(f"no '{name}' in the output of {TIME} -v:\n{report}")
        return m.group(1).strip()

    wall = 0.0
    for part in field("Elapsed (wall clock) time (h:mm:ss or m:ss)").split(":"):
        wall = wall * 60 + float(part)
    return {
        "cpu_s": float(field("User time (seconds)")) + float(field("System time (seconds)")),
        "wall_s": wall,
        "rss_kb": float(field("Maximum resident set size (kbytes)")),
    }


def run_decode(tool: str, capture: pathlib.Path) -> dict[str, float]:
    with open(os.devnull, "wb") as sink:
        r = subprocess.run([TIME, "-v", tool, "decode", str(capture)], stdout=sink, stderr=subprocess.PIPE, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"{tool} decode failed ({r.returncode}):\n{r.stderr}")
    stats_line = next(line for line in r.stderr.splitlines() if line.startswith("{"))
    result = parse_time_v(r.stderr)
    result["stats"] = stats_line  # type: ignore[assignment]
    return result


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--tool", default=str(ROOT / "build" / "bin" / "zvis-native"))
    ap.add_argument("--baseline", help="another zvis-native to run in the same session")
    ap.add_argument("--mb", type=int, default=200, help="capture size in MB (default 200)")
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    if not os.access(TIME, os.X_OK):
        print(f"{TIME} is missing: install the Debian package 'time' (scripts/setup.sh test)", file=sys.stderr)
        return 2

    programs = {"tool": args.tool}
    if args.baseline:
        programs["baseline"] = args.baseline
    with tempfile.TemporaryDirectory() as tmp:
        capture = pathlib.Path(tmp) / "capture.bin"
        size = make_capture(args.tool, capture, args.mb)
        print(f"capture: {size / 1e6:.1f} MB of mock frames, {args.rounds} rounds per program, interleaved")
        results: dict[str, list[dict[str, float]]] = {name: [] for name in programs}
        for _ in range(args.rounds):
            for name, tool in programs.items():
                results[name].append(run_decode(tool, capture))
        stats = {name: {r["stats"] for r in rs} for name, rs in results.items()}  # type: ignore[misc]
        if len({s for ss in stats.values() for s in ss}) != 1:
            print(f"warning: the programs' statistics differ: {stats}", file=sys.stderr)

    medians = {}
    for name, rounds in results.items():
        cpu = [size / 1e6 / r["cpu_s"] for r in rounds if r["cpu_s"] > 0]
        wall = [size / 1e6 / r["wall_s"] for r in rounds if r["wall_s"] > 0]
        rss = max(r["rss_kb"] for r in rounds) / 1024
        medians[name] = statistics.median(cpu)
        print(f"{name:8} {programs[name]}\n"
              f"         peak RSS {rss:7.1f} MB   CPU {max(cpu):6.1f} MB/s best, {statistics.median(cpu):6.1f} median"
              f"   wall {max(wall):6.1f} MB/s best, {statistics.median(wall):6.1f} median")
    if "baseline" in medians:
        print(f"tool/baseline CPU throughput (medians): {medians['tool'] / medians['baseline']:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

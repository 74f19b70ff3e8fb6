#!/usr/bin/env python3
"""StreamParser.push against its peers, per sensor message, in one run.

Peers on the same frames:
  - protobuf (PyPI runtime, upb backend): ParseFromString of the payload +
    json_format.MessageToJson(sort_keys=True, indent=None);
  - json.dumps(d, sort_keys=True, separators=(',', ':')) of the equivalent
    dict (the serialisation step alone).

Goals: push at least 30x faster than protobuf, and at most a quarter of the
time of json.dumps.

Fairness: every case runs the same number of rounds, the cases take turns
within each round (so a slow spell of the machine hits all of them), and a
round is timed in CPU time of this process, not wall-clock time. The report
gives the min and the median round per message, and the ratios of the
medians against the protobuf peer.

Usage: python3 bench/python_bench.py [--build-dir DIR] [--rounds N] [--frames N]
The module is imported from DIR (default: $ZVIS_BUILD_DIR or <repo>/build).
Needs protoc on PATH (the protobuf classes are made from a descriptor set,
so any runtime version works).
"""
from __future__ import annotations

import argparse
import json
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
# The schema and the frame format as the tests write them.
SCHEMA_DIR = ROOT / "tests" / "proto"
sys.path.insert(0, str(ROOT / "tests" / "python"))
from insole import frame as _frame  # noqa: E402


def load_protobuf_class():
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    with tempfile.TemporaryDirectory() as tmp:
        out = pathlib.Path(tmp) / "insole.desc"
        subprocess.run(["protoc", f"-I{SCHEMA_DIR}", f"--descriptor_set_out={out}", "insole.proto"], check=True)
        files = descriptor_pb2.FileDescriptorSet.FromString(out.read_bytes())
    pool = descriptor_pool.DescriptorPool()
    for f in files.file:
        pool.Add(f)
    return message_factory.GetMessageClass(pool.FindMessageTypeByName("zvis.testpb.InsoleResp"))


def frame(payload: bytes) -> bytes:
    return _frame(payload, dst=1)


def make_payloads(cls, count):
    """Full sensor samples as the insole streams them: IMU, 48 pressure
    channels, shear, battery."""
    out = []
    for i in range(count):
        m = cls()
        m.msg_id = i + 1
        s = m.sensor_data
        s.device_id = 2
        s.timestamp_ms = 1_000_000 + 20 * i
        s.seq_num = i + 1
        imu = s.imu_data
        imu.acc_x, imu.acc_y, imu.acc_z = 12 + i % 7, -340 + i % 13, 2048 - i % 5
        imu.gyro_x, imu.gyro_y, imu.gyro_z = 3 - i % 4, 17, -9 + i % 3
        imu.raw_acc_x, imu.raw_acc_y, imu.raw_acc_z = 15, -338, 2050
        imu.acc_scale = 0.48828125
        imu.gyro_scale = 0.06103515625
        s.pressure_data.pressure.extend((j * 37 + i) % 4096 for j in range(48))
        s.shear_data.shear_force_x.extend([i % 50, -3, 7])
        s.shear_data.shear_force_y.extend([1, i % 9, -2])
        s.battery_data.battery_pct = 87
        s.battery_data.voltage_mv = 3950
        out.append(m.SerializeToString())
    return out


def interleaved_rounds(cases: dict[str, Callable[[], None]], rounds: int) -> dict[str, list[int]]:
    """CPU nanoseconds of each round of each case; in every round each case
    runs once, in the given order."""
    times: dict[str, list[int]] = {name: [] for name in cases}
    for _ in range(rounds):
        for name, fn in cases.items():
            t0 = time.process_time_ns()
            fn()
            times[name].append(time.process_time_ns() - t0)
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.environ.get("ZVIS_BUILD_DIR", str(ROOT / "build")))
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--frames", type=int, default=2000)
    args = ap.parse_args()
    sys.path.insert(0, str(pathlib.Path(args.build_dir).resolve()))
    import ra_rirave_div
    from google.protobuf import json_format
    from google.protobuf.internal import api_implementation

    cls = load_protobuf_class()
    payloads = make_payloads(cls, args.frames)
    frames = [frame(p) for p in payloads]
    n = len(frames)

    parser = ra_rirave_div.StreamParser()
    texts = [t for f in frames for t in parser.push(f)]
    assert len(texts) == n
    dicts = [json.loads(t) for t in texts]

    # the protobuf peer sees the same data as the module
    check = cls()
    check.ParseFromString(payloads[0])
    assert json.loads(json_format.MessageToJson(check))["sensorData"]["pressureData"]["pressure"] == \
        dicts[0]["sensorData"]["pressureData"]["pressure"]

    def run_push():
        p = ra_rirave_div.StreamParser()
        push = p.push
        for f in frames:
            push(f)

    def run_protobuf():
        for pl in payloads:
            m = cls()
            m.ParseFromString(pl)
            json_format.MessageToJson(m, sort_keys=True, indent=None)

    def run_dumps():
        dumps = json.dumps
        for d in dicts:
            dumps(d, sort_keys=True, separators=(",", ":"))

    cases = {"push": run_push, "protobuf": run_protobuf, "json.dumps": run_dumps}
    print(f"python {sys.version.split()[0]}, protobuf {__import__('google.protobuf').protobuf.__version__} "
          f"({api_implementation.Type()}), {n} frames of {len(frames[0])} bytes, JSON text {len(texts[0])} chars; "
          f"{args.rounds} interleaved rounds per case, CPU time per message")
    for fn in cases.values():  # warm-up: first-call costs stay out of the rounds
        fn()
    times = interleaved_rounds(cases, args.rounds)
    med = {name: statistics.median(t) / n / 1e3 for name, t in times.items()}
    for name, t in times.items():
        print(f"  {name:11} min {min(t) / n / 1e3:7.2f} us   median {med[name]:7.2f} us   "
              f"protobuf/{name} {med['protobuf'] / med[name]:6.1f}x")
    print(f"  protobuf/push     {med['protobuf'] / med['push']:6.1f}x (goal >= 30)")
    print(f"  push/json.dumps   {med['push'] / med['json.dumps']:6.2f}  (goal <= 0.25)")


if __name__ == "__main__":
    main()

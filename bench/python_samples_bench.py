#!/usr/bin/env python3
"""zvis.SampleParser against its peers, bytes -> N x 48 pressure array, in one run.

Streaming (per message, the stream cut into 244-byte notifications):
  - SampleParser.push(chunk) + batch.pressure;
  - protobuf (PyPI runtime, upb backend) ParseFromString of the payload +
    np.array(pressure)   (the peer gets its payloads already cut out);
  - for context, ra_rirave_div.StreamParser.push + json.loads + np.array.
  Goal: push <= 0.5 x protobuf.

Bulk (a one-foot capture of --megabytes MB of mock frames):
  - SampleParser.push(whole capture) + batch.pressure;
  - SampleParser.push_chunks(capture, 244-byte ends, times) + batch.pressure;
  - a Python loop of protobuf parse + np.array per message.
  Goal: >= 20 x faster than the loop.

Fair harness: every case runs once untimed, then the same number of rounds,
interleaved (the order rotates each round), timed in process CPU time; min and median per
message are reported, ratios from the medians and the minima.

Usage: python3 bench/python_samples_bench.py [--build-dir DIR] [--rounds N]
       [--messages N] [--megabytes MB]
Import from DIR (default: $ZVIS_BUILD_DIR or <repo>/build/python); measure a
Release build. Needs protoc on PATH.
"""
import argparse
import json
import os

# numpy's BLAS threads wait spinning and bill the process's CPU time; nothing
# here uses them.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import pathlib
import statistics
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(HERE))
from python_bench import frame, load_protobuf_class, make_payloads  # noqa: E402

CHUNK = 244  # bytes of one notification at the usual MTU


def cut(data, size):
    return [data[i:i + size] for i in range(0, len(data), size)]


def measure(cases, rounds):
    """{name: [cpu seconds per round]}: every case once per round, the
    order rotated each round so no case always runs first or last."""
    times = {name: [] for name, _ in cases}
    for _, fn in cases:  # one untimed round: first-touch costs (imports, the allocator's first big blocks)
        fn()
    for r in range(rounds):
        k = r % len(cases)
        for name, fn in cases[k:] + cases[:k]:
            t0 = time.process_time()
            fn()
            times[name].append(time.process_time() - t0)
    return times


def report(times, per, unit_scale, unit):
    rows = {}
    for name, ts in times.items():
        rows[name] = (min(ts) / per * unit_scale, statistics.median(ts) / per * unit_scale)
        print(f"  {name:<48} min {rows[name][0]:9.3f} {unit}   median {rows[name][1]:9.3f} {unit}")
    return rows


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build-dir", default=os.environ.get("ZVIS_BUILD_DIR", str(ROOT / "build" / "python")))
    ap.add_argument("--rounds", type=int, default=9)
    ap.add_argument("--messages", type=int, default=5000)
    ap.add_argument("--megabytes", type=float, default=100.0)
    ap.add_argument("--bulk-rounds", type=int, default=3)
    args = ap.parse_args()
    sys.path.insert(0, str(pathlib.Path(args.build_dir).resolve()))
    import numpy as np
    import ra_rirave_div
    from google.protobuf import __version__ as pb_version
    from google.protobuf.internal import api_implementation

    import zvis
    from zvis._core import native

    cls = load_protobuf_class()
    print(f"python {sys.version.split()[0]}, numpy {np.__version__}, protobuf {pb_version} "
          f"({api_implementation.Type()}), module {ra_rirave_div.__file__}")

    # ---- streaming ----------------------------------------------------------
    payloads = make_payloads(cls, args.messages)
    stream = b"".join(frame(p) for p in payloads)
    chunks = cut(stream, CHUNK)
    n = len(payloads)

    check = zvis.SampleParser("left")
    got = zvis.SampleBatch.concat([check.push(c) for c in chunks])
    ref = cls.FromString(payloads[7])
    assert len(got) == n and got.pressure[7].tolist() == list(ref.sensor_data.pressure_data.pressure)

    def samples_push():
        push = zvis.SampleParser("left").push
        for c in chunks:
            push(c).pressure

    def protobuf_parse():
        array = np.array
        for p in payloads:
            m = cls()
            m.ParseFromString(p)
            array(m.sensor_data.pressure_data.pressure)

    def json_path():
        push = ra_rirave_div.StreamParser().push
        loads, array = json.loads, np.array
        for c in chunks:
            for t in push(c):
                array(loads(t)["sensorData"]["pressureData"]["pressure"])

    print(f"\nstreaming: {n} messages of {len(stream) / n:.0f} bytes (IMU, 48 pressures, shear, battery) "
          f"in {len(chunks)} chunks of {CHUNK} bytes; {args.rounds} rounds; CPU time per message")
    rows = report(measure([("SampleParser.push + .pressure", samples_push),
                           ("protobuf ParseFromString + np.array(pressure)", protobuf_parse),
                           ("StreamParser.push + json.loads + np.array", json_path)], args.rounds),
                  n, 1e6, "us")
    sp, pb = rows["SampleParser.push + .pressure"], rows["protobuf ParseFromString + np.array(pressure)"]
    js = rows["StreamParser.push + json.loads + np.array"]
    print(f"  push / protobuf: {sp[1] / pb[1]:.3f} (median), {sp[0] / pb[0]:.3f} (min)   goal <= 0.5")
    print(f"  json path / push: {js[1] / sp[1]:.1f}x (median)")

    # ---- bulk ---------------------------------------------------------------
    frames = []
    size = 0
    while size < args.megabytes * 1e6:
        frames.append(native.mock_sample_frame("left", len(frames) + 1))
        size += len(frames[-1])
    count = len(frames)
    capture = b"".join(frames)
    # The peer gets its payloads cut out already (11-byte header, 2-byte checksum).
    bulk_payloads = [f[11:-2] for f in frames]
    del frames
    ends = np.arange(CHUNK, len(capture) + CHUNK, CHUNK, dtype=np.int64)
    ends[-1] = len(capture)
    host = np.arange(len(ends), dtype=np.int64) * 1_000_000

    def bulk_push():
        b = zvis.SampleParser("left").push(capture)
        assert len(b) == count
        b.pressure

    def bulk_push_chunks():
        b = zvis.SampleParser("left").push_chunks(capture, ends, host)
        assert len(b) == count
        b.pressure

    def bulk_protobuf_loop():
        array = np.array
        out = []
        for p in bulk_payloads:
            m = cls()
            m.ParseFromString(p)
            out.append(array(m.sensor_data.pressure_data.pressure))

    print(f"\nbulk: one-foot capture of {len(capture) / 1e6:.1f} MB, {count} messages of {len(capture) / count:.0f} bytes; "
          f"{args.bulk_rounds} rounds; CPU time per message")
    rows = report(measure([("SampleParser.push(capture) + .pressure", bulk_push),
                           ("SampleParser.push_chunks(244-byte ends) + .pressure", bulk_push_chunks),
                           ("Python loop: protobuf parse + np.array", bulk_protobuf_loop)], args.bulk_rounds),
                  count, 1e9, "ns")
    loop = rows["Python loop: protobuf parse + np.array"]
    for name in ("SampleParser.push(capture) + .pressure", "SampleParser.push_chunks(244-byte ends) + .pressure"):
        r = rows[name]
        print(f"  loop / {name.split('(')[0].split('.')[1]}: {loop[1] / r[1]:.1f}x (median), "
              f"{loop[0] / r[0]:.1f}x (min)   goal >= 20;  {len(capture) / 1e6 / (r[1] * count / 1e9):.0f} MB/s")


if __name__ == "__main__":
    main()

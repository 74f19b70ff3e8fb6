#!/usr/bin/env python3
"""CPU cost of a virtual insole per streamed sample, and how many walking
virtual insoles at 50 Hz one process can run.

1. The send path of one sample, step by step: the walking model's values
   (one by one, and in the blocks the virtual insole takes), the message fields for the configured modes, the frame
   (zvis._native.encode_response), and the three together. Fairness: the
   same samples and rounds for every case, the cases take turns within each
   round, CPU time of this process, min and median per sample.

2. The whole thing over bumble: K walking insoles streaming to one central
   on one in-process virtual link for S seconds; this process's CPU per
   sample delivered (measured without the profiler), then the shares of a
   second stretch as cProfile splits it into bumble, the virtual insole, the
   walking model (numpy included), asyncio and the rest. The central's side
   of the link runs in the same process, so the figure is an upper bound for
   the insoles alone.

Usage: python bench/emulator_bench.py [--build-dir DIR] [--rounds N] [--samples N] [--insoles K] [--seconds S]
"""
from __future__ import annotations

import argparse
import asyncio
import cProfile
import os
import pathlib
import pstats
import statistics
import sys
import time
from typing import Callable

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent


def per_sample(rounds: int, n: int) -> None:
    from bumble.device import Device

    from zvis._core import native
    from zvis.emulate import make_motion
    from zvis.emulator import VirtualInsole, _Lookahead

    insole = VirtualInsole(Device(), "left", motion=make_motion("left"))
    walker = make_motion("left")
    times = [k / 50.0 for k in range(n)]
    values = [walker.sample(t) for t in times]
    fields = [insole._sensor_data(t, v) for t, v in zip(times, values)]

    def motion() -> None:
        w = make_motion("left")
        for t in times:
            w.sample(t)

    def motion_ahead() -> None:
        ahead = _Lookahead(make_motion("left"))
        for k, t in enumerate(times):
            ahead.sample(t, lambda m: times[k:k + m])

    def message() -> None:
        for t, v in zip(times, values):
            insole._sensor_data(t, v)

    def encode() -> None:
        for f in fields:
            native.encode_response({"sensor_data": f}, 2)

    def whole() -> None:
        ahead = _Lookahead(make_motion("left"))
        for k, t in enumerate(times):
            values = ahead.sample(t, lambda m: times[k:k + m])
            native.encode_response({"sensor_data": insole._sensor_data(t, values)}, 2)

    cases: dict[str, Callable[[], None]] = {"walking model, one by one": motion,
                                            "walking model, blocks": motion_ahead, "message fields": message,
                                            "encode_response": encode, "all (blocks)": whole}
    results: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(rounds):
        for name, case in cases.items():
            start = time.process_time_ns()
            case()
            results[name].append((time.process_time_ns() - start) / n / 1000.0)
    print(f"1. send path per sample ({rounds} rounds x {n} samples, CPU time, µs)")
    print(f"   {'case':<26} {'min':>8} {'median':>8}")
    for name, r in results.items():
        print(f"   {name:<26} {min(r):8.1f} {statistics.median(r):8.1f}")


async def stream(k: int, seconds: float) -> tuple[int, pstats.Stats, float]:
    from bumble.device import Peer
    from bumble.core import UUID
    import ra_rirave_div as rr

    from zvis.ble.virtual import virtual_link
    from zvis.emulate import make_motion
    from zvis.emulator import VirtualInsole

    received = 0

    def on_notification(_value: bytes) -> None:
        nonlocal received
        received += 1

    async with virtual_link(k + 1) as link:
        insoles = [VirtualInsole(link.device(i), "left" if i % 2 == 0 else "right",
                                 motion=make_motion("left" if i % 2 == 0 else "right", seed=i),
                                 name=f"bench-{i}") for i in range(k)]
        for insole in insoles:
            await insole.start()
        central = link.device(k)
        await central.power_on()
        for insole in insoles:
            connection = await central.connect(insole.device.random_address)
            await connection.gatt_client.request_mtu(247)
            peer = Peer(connection)
            await peer.discover_services([UUID(rr.INSOLE_SERVICE_UUID)])
            service = peer.get_services_by_uuid(UUID(rr.INSOLE_SERVICE_UUID))[0]
            await service.discover_characteristics()
            await service.get_characteristics_by_uuid(UUID(rr.INSOLE_TX_UUID))[0].subscribe(on_notification)
            rx = service.get_characteristics_by_uuid(UUID(rr.INSOLE_RX_UUID))[0]
            await rx.write_value(rr.build_enable_sensor_stream_request(1, 50), with_response=False)
        await asyncio.sleep(1.0)  # settle
        # CPU per sample without the profiler, then the shares with it
        start_cpu, start_n = time.process_time(), received
        await asyncio.sleep(seconds)
        cpu = time.process_time() - start_cpu
        n = received - start_n
        profile = cProfile.Profile()
        profile.enable()
        await asyncio.sleep(seconds)
        profile.disable()
        for insole in insoles:
            await insole.stop()
    return n, pstats.Stats(profile), cpu


def share_by_package(stats: pstats.Stats) -> dict[str, float]:
    shares: dict[str, float] = {}
    for (path, _line, _name), (_cc, _nc, tottime, _ct, _callers) in stats.stats.items():  # type: ignore[attr-defined]
        if "bumble" in path:
            key = "bumble"
        elif path.endswith("walking.py") or "numpy" in path:
            key = "walking model (numpy)"
        elif "zvis" in path:
            key = "virtual insole"
        elif path == "~":
            key = "C built-ins (any caller)"
        elif "asyncio" in path:
            key = "asyncio"
        else:
            key = "other"
        shares[key] = shares.get(key, 0.0) + tottime
    total = sum(shares.values()) or 1.0
    return {key: value / total for key, value in sorted(shares.items(), key=lambda kv: -kv[1])}


def main() -> int:
    p = argparse.ArgumentParser()
    p.add_argument("--build-dir", default=os.environ.get("ZVIS_BUILD_DIR", str(ROOT / "build")))
    p.add_argument("--rounds", type=int, default=15)
    p.add_argument("--samples", type=int, default=500)
    p.add_argument("--insoles", type=int, default=4)
    p.add_argument("--seconds", type=float, default=5.0)
    args = p.parse_args()
    build = pathlib.Path(args.build_dir)
    sys.path.insert(0, str(build / "python" if (build / "python").is_dir() else build))

    per_sample(args.rounds, args.samples)

    n, stats, cpu = asyncio.run(stream(args.insoles, args.seconds))
    expected = args.insoles * 50 * args.seconds
    per = cpu / n * 1e6 if n else float("nan")
    print(f"\n2. {args.insoles} walking insoles at 50 Hz over one in-process link, {args.seconds:g} s")
    print(f"   notifications received {n} of {expected:.0f} expected; CPU {cpu:.2f} s "
          f"= {per:.0f} µs per sample (insoles and central together)")
    for key, share in share_by_package(stats).items():
        print(f"   {key:<32} {share * 100:5.1f} %")
    if n:
        print(f"   one core runs about {1e6 / per / 50:.0f} insoles at 50 Hz with their central in-process")
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""CPU cost of receiving insole notifications over BLE, per notification.

1. The client's own code on the receive path (host time stamp, counters,
   observers, recording and parser hand-off, answer matching when a request
   waits) beside the columnar sample parser it feeds, and beside bleak's
   Python front end (its notification wrapper over a stand-in platform layer;
   the OS stack itself cannot run on a machine without an adapter).
   Fairness: the same frames and rounds for every case, the cases take turns
   within each round, CPU time of this process, min and median per
   notification, ratios against the parser alone.

2. The whole receive side over bumble: K virtual insoles streaming at 50 Hz
   in a second process, reached through a TCP-exposed controller as a dongle
   would be; this process's CPU per notification while streaming, split by
   cProfile into bumble, our client, the sample parser, asyncio and the rest,
   and how many insoles at 50 Hz one process can serve on one core.

Usage: python bench/python_ble_bench.py [--build-dir DIR] [--rounds N] [--frames N] [--insoles K] [--seconds S]
"""
from __future__ import annotations

import argparse
import asyncio
import cProfile
import os
import pathlib
import pstats
import statistics
import subprocess
import sys
import time
from typing import Any, Callable

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))  # the insoles' radio thread and the stand-in bleak platform layer


def columnar_parser(foot: str) -> Any:
    try:
        import zvis

        return zvis.SampleParser(foot)
    except (AttributeError, ImportError):
        return None


# ---- 1. the receive path ------------------------------------------------------------------

def hot_path(rounds: int, frames_n: int) -> None:
    from zvis._core import native
    from zvis.ble.client import Foot, InsoleClient

    frames = [native.mock_sample_frame("left", n) for n in range(1, frames_n + 1)]

    def receiver(parser: Any) -> Callable[[bytes], None]:
        client = InsoleClient(backend=None)  # type: ignore[arg-type]
        state = Foot("left", "bench")
        state.parser = parser
        return client._receiver(state)

    cases: dict[str, Callable[[], Callable[[bytes], None]]] = {
        "client, no parser": lambda: receiver(None),
    }
    if columnar_parser("left") is not None:
        def parser_alone() -> Callable[[bytes], None]:
            parser = columnar_parser("left")
            clock = time.monotonic_ns
            return lambda data: parser.push(data, clock())
        cases["columnar parser alone"] = parser_alone
        cases["client + columnar parser"] = lambda: receiver(columnar_parser("left"))
    bleak_case = bleak_front_end(receiver)
    if bleak_case is not None:
        cases["bleak front end + client, no parser"] = bleak_case

    times: dict[str, list[float]] = {name: [] for name in cases}
    for _ in range(rounds):
        for name, make in cases.items():
            push = make()
            start = time.process_time_ns()
            for data in frames:
                push(data)
            times[name].append((time.process_time_ns() - start) / frames_n / 1000)
    print(f"1. receive path, {frames_n} notifications of {len(frames[0])} bytes x {rounds} rounds "
          "(CPU µs per notification)")
    base = statistics.median(times.get("columnar parser alone", times["client, no parser"]))
    for name, t in times.items():
        print(f"   {name:<38} min {min(t):7.2f}  median {statistics.median(t):7.2f}  "
              f"ratio {statistics.median(t) / base:5.2f}")
    if "client + columnar parser" in times:
        extra = statistics.median(times["client + columnar parser"]) - statistics.median(times["columnar parser alone"])
        print(f"   client code on top of the columnar parser: {extra:.2f} µs (goal ≤ 20)")
    else:
        print("   (zvis.SampleParser not available in this build: client code measured alone)")


def bleak_front_end(receiver: Callable[[Any], Callable[[bytes], None]]) -> Callable[[], Callable[[bytes], None]] | None:
    """bleak's notification wrapper over the stand-in platform layer of the
    tests, ending in the client's receive path."""
    try:
        import ra_rirave_div as rr
        from test_ble_bleak import OsClient

        from zvis.ble.bleak_backend import BleakClient
    except ImportError:
        return None

    def make() -> Callable[[bytes], None]:
        async def connect() -> OsClient:
            client = BleakClient("AA:00:00:00:00:02", backend=OsClient)
            await client.connect()
            push = receiver(None)
            await client.start_notify(rr.INSOLE_TX_UUID, lambda _c, data: push(bytes(data)))
            return client._backend  # type: ignore[no-any-return]

        platform = asyncio.run(connect())
        notify = platform.notify
        assert notify is not None
        return lambda data: notify(bytearray(data))

    return make


# ---- 2. over bumble, end to end -----------------------------------------------------------

def serve(insoles: int) -> None:
    """The peripheral side in its own process: K virtual insoles and one
    exposed controller; prints the transport and the addresses, runs until
    stdin ends."""
    from ble_insole import RadioThread

    feet = tuple("left" if i % 2 == 0 else "right" for i in range(insoles))
    with RadioThread(feet) as radio:
        print(radio.transport, *[radio.address(i) for i in radio.all], flush=True)
        sys.stdin.read()


async def stream_from(transport: str, addresses: list[str], seconds: float, parse: bool) -> tuple[float, int, Any]:
    from zvis.ble.bumble_backend import BumbleBackend
    from zvis.ble.client import InsoleClient

    backend = await BumbleBackend.open(transport)
    clients = []
    for i in range(0, len(addresses), 2):
        client = InsoleClient(backend, parse=parse)
        for foot, address in zip(("left", "right"), addresses[i:i + 2]):
            await client.connect(foot, address)
            await client.start_stream(foot, 50)
        clients.append(client)
    await asyncio.sleep(1.0)  # settle

    def count() -> int:
        return sum(f.notifications for c in clients for f in c.feet.values())

    results = []
    for profiled in (False, True):
        profile = cProfile.Profile() if profiled else None
        n0, c0 = count(), time.process_time()
        if profile is not None:
            profile.enable()
        await asyncio.sleep(seconds)
        if profile is not None:
            profile.disable()
        results.append((time.process_time() - c0, count() - n0, profile))
    for client in clients:
        await client.close()
    await backend.close()
    cpu, notifications, _ = results[0]
    return cpu, notifications, results[1][2]


def split(profile: Any) -> dict[str, float]:
    groups = {"bumble": 0.0, "client (zvis.ble)": 0.0, "sample parser (zvis)": 0.0, "asyncio": 0.0, "other": 0.0}
    for (filename, _line, name), row in pstats.Stats(profile).stats.items():  # type: ignore[attr-defined]
        tottime = row[2]
        if "poll" in name or "select" in name:
            continue  # the event loop waiting: wall time, not CPU
        if "/bumble/" in filename:
            groups["bumble"] += tottime
        elif "/zvis/ble/" in filename:
            groups["client (zvis.ble)"] += tottime
        elif "/zvis/" in filename or "SampleParser" in name or "SampleDecoder" in name:
            groups["sample parser (zvis)"] += tottime
        elif "/asyncio/" in filename:
            groups["asyncio"] += tottime
        else:
            groups["other"] += tottime
    total = sum(groups.values()) or 1.0
    return {k: v / total for k, v in groups.items()}


def end_to_end(insoles: int, seconds: float) -> None:
    server = subprocess.Popen([sys.executable, __file__, "--serve", str(insoles)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=os.environ.copy())
    try:
        assert server.stdout is not None
        transport, *addresses = server.stdout.readline().split()
        parse = columnar_parser("left") is not None
        cpu, notifications, profile = asyncio.run(stream_from(transport, addresses, seconds, parse))
    finally:
        if server.stdin is not None:
            server.stdin.close()
        server.wait(10)
    per = cpu / max(notifications, 1) * 1e6
    shares = split(profile)
    rate = notifications / seconds / insoles
    print(f"2. over bumble: {insoles} insoles at 50 Hz for {seconds:g} s through a TCP-exposed controller, "
          f"sample parser {'on' if parse else 'off'}")
    print(f"   {notifications} notifications ({rate:.1f} per insole per second), "
          f"CPU {cpu:.2f} s = {per:.1f} µs per notification")
    for name, share in shares.items():
        print(f"   {name:<22} {share * 100:5.1f} %  ≈ {share * per:7.1f} µs per notification")
    capacity = 1e6 / (per * rate) if per > 0 else float("inf")
    print(f"   one core serves about {capacity:.0f} insoles at 50 Hz over bumble (CPU-bound estimate)")


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--build-dir", default=os.environ.get("ZVIS_BUILD_DIR", str(ROOT / "build" / "python")))
    p.add_argument("--rounds", type=int, default=15)
    p.add_argument("--frames", type=int, default=2000)
    p.add_argument("--insoles", type=int, default=4)
    p.add_argument("--seconds", type=float, default=5.0)
    p.add_argument("--serve", type=int, help=argparse.SUPPRESS)
    args = p.parse_args()
    sys.path.insert(0, args.build_dir)
    os.environ["ZVIS_BUILD_DIR"] = args.build_dir
    if args.serve:
        serve(args.serve)
        return
    hot_path(args.rounds, args.frames)
    end_to_end(args.insoles, args.seconds)


if __name__ == "__main__":
    main()

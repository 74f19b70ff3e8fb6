"""``zvis emulate``: run a virtual insole on a BLE controller.

    zvis emulate --foot left --transport tcp-client:127.0.0.1:9000
    zvis emulate --foot both --controllers tcp-server:127.0.0.1:9000

With ``--transport`` the insole's host opens that HCI transport (a USB dongle,
a serial controller, or a virtual controller served by another process).
With ``--controllers`` the insoles run on virtual controllers in this process
and one more controller per given transport is exposed for clients in other
processes (``zvis record --transport tcp-client:127.0.0.1:9000``). It runs
until Ctrl-C, keeping one status line up to date.
"""
from __future__ import annotations

import argparse
import asyncio
import contextlib
import signal
import sys
import time
from typing import IO, Any, Mapping, Sequence

from zvis._term import fit
from zvis.emulator import DFU_FAULTS, EVENTS_HEADER, MAX_RATE_HZ, Faults, Motion, VirtualInsole

ACTIVITIES = ("walk", "stand", "sit")


def make_motion(foot: str, gait: Mapping[str, float] | None = None, seed: int = 1,
                activity: str = "walk") -> Motion:
    """One foot of the walking model's person: ``gait`` holds Gait parameters
    (cadence, stance, offset, noise, ...); the same seed for both feet makes
    them one person."""
    from zvis.walking import Gait, Walker

    return Walker(foot, Gait(**dict(gait or {}), activity=activity), seed)


def _parser() -> argparse.ArgumentParser:
    from zvis.walking import Gait

    p = argparse.ArgumentParser(
        prog="zvis emulate", description="Run a virtual insole on a BLE controller.",
        formatter_class=argparse.RawDescriptionHelpFormatter,
        epilog="examples:\n"
               "  zvis emulate --foot both --controllers tcp-server:127.0.0.1:9000\n"
               "      (then: zvis record --transport tcp-client:127.0.0.1:9000 ...)\n"
               "  zvis emulate --foot left --transport usb:0 --loss 1 --drop-every 30")
    p.add_argument("--foot", choices=("left", "right", "both"), required=True)
    where = p.add_mutually_exclusive_group(required=True)
    where.add_argument("--transport", metavar="TRANSPORT",
                       help="HCI transport of the controller the insole runs on, e.g. tcp-client:127.0.0.1:9000")
    where.add_argument("--controllers", metavar="TRANSPORT", nargs="+",
                       help="run on in-process virtual controllers and expose one controller per TRANSPORT for "
                            "clients, e.g. tcp-server:127.0.0.1:9000")
    p.add_argument("--rate", type=int, default=50, metavar="HZ",
                   help="sample rate the insole boots with (default 50); the client's configuration replaces it")
    p.add_argument("--activity", choices=ACTIVITIES, default="walk", help="what the wearer does (default walk)")
    p.add_argument("--cadence", type=float, default=None, help=f"steps per minute (default {Gait.cadence:g})")
    p.add_argument("--stance", type=float, default=None,
                   help=f"share of a stride a foot is on the ground (default {Gait.stance:g})")
    p.add_argument("--offset", type=float, default=None,
                   help=f"share of a stride the right foot's contact follows the left's (default {Gait.offset:g})")
    p.add_argument("--noise", type=float, default=None,
                   help=f"measurement noise, share of body load (default {Gait.noise:g})")
    p.add_argument("--seed", type=int, default=1, help="the walking person and the loss draws (default 1)")
    p.add_argument("--events", metavar="FILE",
                   help="write the true gait events as CSV: host_time_ns (monotonic clock), device_time_ms, foot, "
                        "kind")
    p.add_argument("--drift-ppm", type=float, default=0.0, metavar="PPM", help="device clock error")
    p.add_argument("--clock-start-ms", type=int, default=0, metavar="MS",
                   help="device clock reading at start (4294960000 wraps it 7 s later)")
    p.add_argument("--loss", type=float, default=0.0, metavar="PERCENT", help="share of sample notifications lost")
    p.add_argument("--drop-every", type=float, default=None, metavar="SECONDS",
                   help="end the link this long after each connection")
    p.add_argument("--dfu-delay", type=float, default=0.0, metavar="SECONDS",
                   help="delay every firmware-update answer")
    p.add_argument("--dfu-fault", choices=DFU_FAULTS, default="none", help="answer the firmware update wrongly")
    return p


def _gait(args: argparse.Namespace) -> dict[str, float]:
    gait: dict[str, float] = {}
    if args.cadence is not None:
        gait["cadence"] = args.cadence
    if args.stance is not None:
        gait["stance"] = args.stance
    if args.offset is not None:
        gait["offset"] = args.offset
    if args.noise is not None:
        gait["noise"] = args.noise
    return gait


async def _run(args: argparse.Namespace, faults: Faults, events: IO[str] | None) -> None:
    # A termination request ends it as Ctrl-C does: links closed, events file complete.
    task = asyncio.current_task()
    if task is not None:
        with contextlib.suppress(NotImplementedError):
            asyncio.get_running_loop().add_signal_handler(signal.SIGTERM, task.cancel)

    from bumble.device import Device
    from bumble.hci import Address
    from bumble.transport import open_transport

    from zvis.ble.virtual import virtual_link

    feet = ("left", "right") if args.foot == "both" else (args.foot,)
    gait = _gait(args)
    insoles: list[VirtualInsole] = []
    origin_ns = time.monotonic_ns()  # both feet belong to one walking person

    def make(device: Device, foot: str) -> VirtualInsole:
        motion = make_motion(foot, gait, args.seed, args.activity)
        return VirtualInsole(device, foot, motion=motion, faults=faults, rate_hz=args.rate,
                             device_start_ms=args.clock_start_ms, motion_origin_ns=origin_ns, events=events)

    async with contextlib.AsyncExitStack() as stack:
        if args.transport:
            if len(feet) != 1:
                raise ValueError("one transport carries one insole: give --foot left or right")
            try:
                transport = await open_transport(args.transport)
            except Exception as exc:
                raise OSError(f"cannot open the transport {args.transport!r}: {exc}") from exc
            stack.push_async_callback(transport.close)
            device = Device.with_hci(f"insole-{feet[0]}", Address("F0:5A:56:00:01:00"), transport.source,
                                     transport.sink)
            insoles.append(make(device, feet[0]))
        else:
            link = await stack.enter_async_context(virtual_link(len(feet), expose=args.controllers))
            insoles += [make(link.device(i, f"insole-{foot}"), foot) for i, foot in enumerate(feet)]
        for insole in insoles:
            await insole.start()
            stack.push_async_callback(insole.stop)
        where = args.transport or f"clients on {', '.join(args.controllers)}"
        sys.stderr.write(f"virtual {' and '.join(feet)} insole{'s' if len(feet) > 1 else ''} advertising "
                         f"({where}); Ctrl-C ends\n")
        try:
            while True:
                _show(insoles)
                await asyncio.sleep(0.5)
        finally:
            _show(insoles)  # the final counts, also when Ctrl-C ends the wait


def _show(insoles: Sequence[VirtualInsole]) -> None:
    line = " | ".join(insole.status() for insole in insoles)
    sys.stderr.write(f"\r{fit(line, sys.stderr)}\x1b[K")
    sys.stderr.flush()


def main(argv: Sequence[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    try:
        faults = Faults(drift_ppm=args.drift_ppm, loss=args.loss / 100.0, drop_every_s=args.drop_every,
                        dfu_delay_s=args.dfu_delay, dfu_fault=args.dfu_fault, seed=args.seed)
        make_motion("left", _gait(args), args.seed, args.activity)  # checks the gait before any radio work
        if not 0 < args.rate <= MAX_RATE_HZ:
            raise ValueError(f"--rate is 1 to {MAX_RATE_HZ} Hz, not {args.rate}")
        if not 0 <= args.clock_start_ms < 2**32:
            raise ValueError(f"--clock-start-ms is a 32-bit millisecond count, not {args.clock_start_ms}")
    except ValueError as exc:
        sys.stderr.write(f"zvis emulate: {exc}\n")
        return 2
    events: Any = None
    try:
        if args.events:
            events = open(args.events, "w", newline="", encoding="utf-8")
            events.write(EVENTS_HEADER)
        asyncio.run(_run(args, faults, events))
    except (KeyboardInterrupt, asyncio.CancelledError):
        sys.stderr.write("\n")
        return 0
    except (OSError, ValueError) as exc:
        sys.stderr.write(f"\nzvis emulate: {exc}\n")
        return 1
    finally:
        if events is not None:
            events.close()
    return 0

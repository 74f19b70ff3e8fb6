"""Finding insoles: ``zvis scan`` and the look-up the other commands share.

Usage: zvis scan [--transport TRANSPORT] [--seconds N]
"""
from __future__ import annotations

import argparse
import asyncio
import sys
from typing import Iterable, Sequence, TextIO

from zvis.ble.backend import BLEAK, Advert, Backend, BleError


async def insoles(backend: Backend, seconds: float) -> list[Advert]:
    """Every insole advertising within ``seconds``, left before right, then by address."""
    found = await backend.scan(seconds)
    order = {"left": 0, "right": 1}
    return sorted((a for a in found if a.foot is not None), key=lambda a: (order[a.foot or ""], a.address))


async def first_of_each(backend: Backend, feet: Iterable[str], seconds: float) -> dict[str, Advert]:
    """The first insole seen for each wanted foot; the scan ends as soon as
    all are found, or after ``seconds``."""
    wanted = set(feet)
    found: dict[str, Advert] = {}
    all_found = asyncio.Event()

    def seen(advert: Advert) -> None:
        foot = advert.foot
        if foot in wanted and foot not in found:
            found[foot] = advert
            if wanted <= found.keys():
                all_found.set()

    scanning = asyncio.get_running_loop().create_task(backend.scan(seconds, seen))
    waiting = asyncio.get_running_loop().create_task(all_found.wait())
    try:
        await asyncio.wait({scanning, waiting}, return_when=asyncio.FIRST_COMPLETED)
    finally:
        waiting.cancel()
        if not scanning.done():
            scanning.cancel()  # the back end stops scanning on its way out
        try:
            await scanning
        except asyncio.CancelledError:
            pass
    return found


def format_line(advert: Advert) -> str:
    return f"{advert.address:<20} {advert.foot or '?':<6} {advert.rssi:>4} dBm  {advert.name or '-'}"


async def run(transport: str, seconds: float, out: TextIO) -> int:
    from zvis.ble.backend import open_backend

    backend = await open_backend(transport)
    try:
        found = await insoles(backend, seconds)
    finally:
        await backend.close()
    for advert in found:
        out.write(format_line(advert) + "\n")
    if not found:
        sys.stderr.write(f"zvis scan: no insole found in {seconds:g} s (are they on, and not connected elsewhere?)\n")
        return 1
    return 0


def main(argv: Sequence[str]) -> int:
    p = argparse.ArgumentParser(prog="zvis scan", description="List the insoles in range: address, foot, RSSI, name.")
    p.add_argument("--transport", default=BLEAK,
                   help="'bleak' (the OS stack, default) or a bumble transport such as usb:0 or tcp-client:HOST:PORT")
    p.add_argument("--seconds", type=float, default=5.0, help="how long to listen (default 5)")
    args = p.parse_args(argv)
    if args.seconds <= 0:
        p.error("--seconds must be positive")
    try:
        return asyncio.run(run(args.transport, args.seconds, sys.stdout))
    except (BleError, OSError) as error:
        sys.stderr.write(f"zvis scan: {error}\n")
        return 1

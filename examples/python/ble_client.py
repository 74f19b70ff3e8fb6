"""Stream both insoles over BLE for a few seconds, then print what came.

    python ble_client.py                                           # the OS stack (bleak)
    python ble_client.py --transport tcp-client:127.0.0.1:9000     # a bumble controller
    python ble_client.py --transport usb:0 --seconds 10            # a USB dongle through bumble

The kit's BLE client finds the first left and right insole, connects both,
and streams into one sample parser per foot; a lost link is reconnected
meanwhile, and the missing samples show in the batch's ``gap`` column.
"""
from __future__ import annotations

import argparse
import asyncio
import sys

import zvis
from zvis.ble import Backend, BleError, InsoleClient, first_of_each, open_backend


async def stream(backend: Backend, seconds: float, rate_hz: int = 50) -> dict[str, zvis.SampleBatch]:
    found = await first_of_each(backend, ["left", "right"], 5.0)
    if not found:
        raise BleError("no insole in range")
    client = InsoleClient(backend, parse=True)
    try:
        for foot, advert in found.items():
            await client.connect(foot, advert.address)
            battery = await client.battery(foot)
            print(f"{foot}: {advert.address}, battery {battery.get('batteryPct', '?')} %")
            await client.start_stream(foot, rate_hz)
        await asyncio.sleep(seconds)
    finally:
        await client.close()
    return {foot: zvis.SampleBatch.concat(state.batches) for foot, state in client.feet.items()}


async def main(argv: list[str]) -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--transport", default="bleak")
    p.add_argument("--seconds", type=float, default=5.0)
    args = p.parse_args(argv)
    backend = await open_backend(args.transport)
    try:
        batches = await stream(backend, args.seconds)
    finally:
        await backend.close()
    for foot, batch in batches.items():
        load = batch.pressure.sum(axis=1).mean() if len(batch) else 0.0
        print(f"{foot}: {len(batch)} samples, {int(batch.gap.sum())} missing, mean total load {load:.0f}")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(asyncio.run(main(sys.argv[1:])))
    except BleError as error:
        sys.exit(f"ble_client: {error}")

"""A real BLE client for a pair of insoles, over bleak.

It scans for the insole service, tells the feet apart by their advertisement,
connects to both, streams sensor data for a while and prints it, and can run
a firmware update:

    python ble_client.py --seconds 10
    python ble_client.py --firmware app.bin --foot left

The kit never touches the radio: this program owns the BLE link. It pushes
every notification of the TX characteristic into one StreamParser per foot
(and, during a firmware update, into the kit's receive path so that the
update sees the insole's answers), and writes the frames the kit builds to the
RX characteristic.
"""

from __future__ import annotations

import argparse
import asyncio
import itertools
import json
import sys
from dataclasses import dataclass, field
from typing import Any, Callable

import ra_rirave_div as rr

try:  # bleak is only needed to talk to real insoles; tests pass fakes in.
    from bleak import BleakClient, BleakScanner
except ImportError:  # pragma: no cover - exercised only without bleak installed
    BleakClient = BleakScanner = None  # type: ignore[assignment,misc]

FOOT_NAMES = {rr.DEVICE_LEFT: "left", rr.DEVICE_RIGHT: "right"}
TERMINAL_DFU_EVENTS = {6: "completed", 7: "failed", 8: "aborted"}


@dataclass
class Insole:
    """One connected insole: its link, its parser and what it has sent."""

    address: str
    foot: int  # rr.DEVICE_LEFT or rr.DEVICE_RIGHT
    client: Any
    parser: rr.StreamParser = field(default_factory=rr.StreamParser)
    messages: list[dict[str, Any]] = field(default_factory=list)
    feed_core: bool = False  # also hand notifications to the kit's receive path
    on_message: Callable[[Insole, dict[str, Any]], None] | None = None

    @property
    def name(self) -> str:
        return FOOT_NAMES.get(self.foot, str(self.foot))

    def handle_notification(self, _sender: Any, data: bytes | bytearray) -> None:
        # bleak hands a bytearray; the parser takes bytes.
        chunk = bytes(data)
        if self.feed_core:
            rr.feed_received_data(self.address, chunk)
        try:
            texts = self.parser.push(chunk)
        except ValueError as exc:
            print(f"{self.name}: dropped a frame: {exc}", file=sys.stderr)
            return
        for text in texts:
            message = json.loads(text)
            self.messages.append(message)
            if self.on_message is not None:
                self.on_message(self, message)

    async def write(self, frame: bytes) -> None:
        await self.client.write_gatt_char(rr.INSOLE_RX_UUID, frame, response=False)


_msg_ids = itertools.count(1)


def next_msg_id() -> int:
    return next(_msg_ids) & 0xFFFFFFFF


async def scan(timeout: float = 10.0, scanner: Any = None) -> dict[int, Any]:
    """Finds advertising insoles; returns {foot: device} for the feet found."""
    scanner = scanner or BleakScanner
    if scanner is None:
        raise RuntimeError("bleak is not installed: pip install bleak")
    found = await scanner.discover(timeout=timeout, service_uuids=[rr.INSOLE_SERVICE_UUID], return_adv=True)
    feet: dict[int, Any] = {}
    for device, adv in found.values():
        foot = rr.parse_foot_side(dict(adv.manufacturer_data))
        if foot is not None and foot not in feet:
            feet[foot] = device
    return feet


async def connect(foot: int, device: Any, client_class: Any = None) -> Insole:
    client_class = client_class or BleakClient
    client = client_class(device)
    await client.connect()
    insole = Insole(address=device.address, foot=foot, client=client)
    await client.start_notify(rr.INSOLE_TX_UUID, insole.handle_notification)
    return insole


async def start_stream(insole: Insole, rate_hz: int = rr.DEFAULT_SAMPLE_RATE_HZ) -> None:
    await insole.write(rr.build_enable_sensor_stream_request(next_msg_id(), rate_hz, dest_id=insole.foot))


async def stop_stream(insole: Insole) -> None:
    await insole.write(rr.build_stop_sensor_stream_request(next_msg_id(), dest_id=insole.foot))


async def update_firmware(insole: Insole, image: bytes, timeout: float = 600.0) -> dict[str, Any]:
    """Runs a firmware update and returns its terminal progress event.

    The kit's update worker runs on a thread of its own: its writes and
    progress reports are handed back to this event loop.
    """
    loop = asyncio.get_running_loop()
    done: asyncio.Future[dict[str, Any]] = loop.create_future()
    pending_writes: list[asyncio.Future[None]] = []

    def write_frame(device_id: str, frame: bytes) -> None:
        if device_id == insole.address:
            pending_writes.append(asyncio.run_coroutine_threadsafe(insole.write(frame), loop))  # type: ignore[arg-type]

    def progress(device_id: str, event: dict[str, Any]) -> None:
        if device_id != insole.address:
            return
        print(f"{insole.name}: firmware {event['percentage']:5.1f}% {event['message']}")
        if event["state"] in TERMINAL_DFU_EVENTS:
            loop.call_soon_threadsafe(lambda: done.done() or done.set_result(event))

    rr.register_ble_write_callback(write_frame)
    rr.register_dfu_progress_callback(progress)
    insole.feed_core = True
    try:
        rr.start_dfu(insole.address, image)
        return await asyncio.wait_for(done, timeout)
    finally:
        insole.feed_core = False
        rr.register_dfu_progress_callback(None)
        rr.register_ble_write_callback(None)


def print_sample(insole: Insole, message: dict[str, Any]) -> None:
    sample = message.get("sensorData")
    if not sample:
        print(f"{insole.name}: {json.dumps(message)}")
        return
    pressure = sample.get("pressureData", {}).get("pressure", [])
    imu = sample.get("imuData", {})
    print(
        f"{insole.name}: seq {sample.get('seqNum', 0)} "
        f"pressure max {max(pressure, default=0)} "
        f"acc ({imu.get('accXMg', 0.0):.0f}, {imu.get('accYMg', 0.0):.0f}, {imu.get('accZMg', 0.0):.0f}) mg"
    )


async def run(args: argparse.Namespace, scanner: Any = None, client_class: Any = None) -> int:
    feet = await scan(args.scan_timeout, scanner)
    if not feet:
        print("no insole found", file=sys.stderr)
        return 1
    wanted = {"left": [rr.DEVICE_LEFT], "right": [rr.DEVICE_RIGHT], "both": [rr.DEVICE_LEFT, rr.DEVICE_RIGHT]}
    insoles = [await connect(foot, feet[foot], client_class) for foot in wanted[args.foot] if foot in feet]
    try:
        if args.firmware is not None:
            image = args.firmware.read_bytes() if hasattr(args.firmware, "read_bytes") else bytes(args.firmware)
            result = await update_firmware(insoles[0], image)
            return 0 if result["state"] == 6 else 1
        for insole in insoles:
            insole.on_message = print_sample
            await start_stream(insole, args.rate)
        await asyncio.sleep(args.seconds)
        for insole in insoles:
            await stop_stream(insole)
        for insole in insoles:
            stats = insole.parser.stats()
            print(f"{insole.name}: {stats['frames_received']} frames, {stats['packets_lost']} lost")
        return 0
    finally:
        for insole in insoles:
            await insole.client.disconnect()


def main(argv: list[str] | None = None) -> int:
    from pathlib import Path

    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--seconds", type=float, default=10.0, help="how long to stream (default 10)")
    ap.add_argument("--rate", type=int, default=rr.DEFAULT_SAMPLE_RATE_HZ, help="sample rate in Hz (default 50)")
    ap.add_argument("--foot", choices=("left", "right", "both"), default="both")
    ap.add_argument("--firmware", type=Path, help="update the (first) insole with this image instead of streaming")
    ap.add_argument("--scan-timeout", type=float, default=10.0)
    args = ap.parse_args(argv)
    return asyncio.run(run(args))


if __name__ == "__main__":
    sys.exit(main())

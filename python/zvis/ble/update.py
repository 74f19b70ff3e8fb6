"""Firmware update over BLE, driven by the kit's update engine.

The engine (``ra_rirave_div.start_dfu``) runs on its own thread: the frames it
writes are queued onto the event loop and written to the insole's RX
characteristic in order; the insole's notifications go to the kit's receive
path (``feed_received_data``), which hands the answers to the engine. The
update ends with the engine's one terminal event (completed, failed or
aborted); Ctrl-C aborts through the engine.

Usage: zvis update FIRMWARE --foot left|right [--transport TRANSPORT] [--address ADDR]
"""
from __future__ import annotations

import argparse
import asyncio
import sys
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Sequence, TextIO

import ra_rirave_div as rr

from zvis.ble.backend import BLEAK, BleError
from zvis.ble.client import InsoleClient

COMPLETED, FAILED, ABORTED = 6, 7, 8
TERMINAL = {COMPLETED: "completed", FAILED: "failed", ABORTED: "aborted"}
_running = False  # the engine's callbacks are process-wide: one update at a time


@dataclass(frozen=True)
class Progress:
    state: int
    percentage: float
    speed_kbps: float
    eta_secs: float
    message: str

    @property
    def terminal(self) -> bool:
        return self.state in TERMINAL


class ProgressBar:
    """One line on a terminal, redrawn in place; without a terminal (a log),
    one line per step and per tenth of the upload."""

    def __init__(self, stream: TextIO | None = None, width: int = 30) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.width = width
        self.tty = self.stream.isatty()
        self._step = (-1, -1)

    def __call__(self, p: Progress) -> None:
        filled = int(self.width * min(max(p.percentage, 0.0), 100.0) / 100.0)
        bar = "#" * filled + "-" * (self.width - filled)
        rate = f" {p.speed_kbps:6.1f} KiB/s  eta {p.eta_secs:4.0f} s" if p.state == 3 else ""
        line = f"[{bar}] {p.percentage:5.1f}%{rate}  {p.message}"
        if self.tty:
            self.stream.write("\r\x1b[K" + line + ("\n" if p.terminal else ""))
        else:
            step = (p.state, int(p.percentage) // 10 if p.state == 3 else 0)
            if step != self._step:
                self.stream.write(line + "\n")
            self._step = step
        self.stream.flush()


async def update_firmware(client: InsoleClient, foot: str, image: bytes,
                          on_progress: Callable[[Progress], None] | None = None) -> Progress:
    """Update the ``foot`` insole's firmware with ``image``; returns the
    terminal event. Cancelling the awaiting task aborts the update (and still
    waits for the engine's aborted event before it re-raises). One update at
    a time per process: the engine reports through process-wide callbacks."""
    global _running
    if _running:
        raise BleError("a firmware update is already running in this process; wait for it to end")
    state = client.foot(foot)
    device_id = state.address
    loop = asyncio.get_running_loop()
    writes: asyncio.Queue[bytes] = asyncio.Queue()
    done: asyncio.Future[Progress] = loop.create_future()
    feeding = True

    def progress_on_loop(p: Progress) -> None:
        if done.done():
            return
        if on_progress is not None:
            on_progress(p)
        if p.terminal:
            done.set_result(p)

    # Both callbacks run on the engine's thread: hand over to the loop.
    def ble_write(dev: str, data: bytes) -> None:
        if dev == device_id:
            loop.call_soon_threadsafe(writes.put_nowait, data)

    def dfu_progress(dev: str, event: dict[str, Any]) -> None:
        if dev == device_id:
            p = Progress(int(event["state"]), float(event["percentage"]), float(event["speed_kbps"]),
                         float(event["eta_secs"]), str(event["message"]))
            loop.call_soon_threadsafe(progress_on_loop, p)

    def received(_foot: str, _t: int, data: bytes) -> None:
        if feeding and _foot == foot:
            rr.feed_received_data(device_id, data)

    async def writer() -> None:
        while True:
            data = await writes.get()
            link = state.link
            if link is None:
                continue  # the engine notices the silence and ends with its time-out
            try:
                await link.write(data)
            except Exception:
                continue  # same: a write on a dying link is a lost request

    _running = True
    client.observers.append(received)
    writing = loop.create_task(writer())
    try:
        rr.register_ble_write_callback(ble_write)
        rr.register_dfu_progress_callback(dfu_progress)
        rr.start_dfu(device_id, image)
        try:
            return await asyncio.shield(done)
        except asyncio.CancelledError:
            # The abort waits in the engine's slot; the insole's own answers
            # must not overwrite it, so stop feeding them first. Before the
            # engine's handshake an abort finds no slot and is dropped: repeat
            # it until the engine ends.
            feeding = False
            while not done.done():
                rr.abort_dfu(device_id)
                await asyncio.wait({done}, timeout=0.1)
            raise
    finally:
        _running = False
        writing.cancel()
        client.observers.remove(received)
        rr.register_ble_write_callback(None)
        rr.register_dfu_progress_callback(None)


async def _find(client: InsoleClient, foot: str, address: str | None, seconds: float) -> str:
    if address:
        return address
    from zvis.ble.scan import first_of_each

    found = await first_of_each(client.backend, [foot], seconds)
    if foot not in found:
        raise BleError(f"no {foot} insole found in {seconds:g} s (is it on and advertising?)")
    return found[foot].address


async def run(args: argparse.Namespace, stderr: TextIO | None = None) -> int:
    from zvis.ble.backend import open_backend

    stderr = stderr if stderr is not None else sys.stderr
    image = Path(args.firmware).read_bytes()
    if not image:
        raise BleError(f"{args.firmware} is empty: nothing to upload")
    backend = await open_backend(args.transport)
    client = InsoleClient(backend, reconnect=False)
    try:
        address = await _find(client, args.foot, args.address, args.scan_seconds)
        await client.connect(args.foot, address)
        stderr.write(f"updating the {args.foot} insole ({address}) with {args.firmware} ({len(image)} bytes)\n")
        result = await update_firmware(client, args.foot, image, ProgressBar(stderr))
    finally:
        await client.close()
        await backend.close()
    stderr.write(f"update {TERMINAL[result.state]}: {result.message}\n")
    return 0 if result.state == COMPLETED else 1


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="zvis update", description="Update an insole's firmware over BLE.")
    p.add_argument("firmware", metavar="FIRMWARE", help="the firmware image file")
    p.add_argument("--foot", required=True, choices=("left", "right"), help="which insole to update")
    p.add_argument("--transport", default=BLEAK,
                   help="'bleak' (the OS stack, default) or a bumble transport such as usb:0 or tcp-client:HOST:PORT")
    p.add_argument("--address", help="the insole's BLE address (default: the first insole of that foot found)")
    p.add_argument("--scan-seconds", type=float, default=5.0, help="how long to look for the insole (default 5)")
    return p


def main(argv: Sequence[str]) -> int:
    args = parser().parse_args(argv)
    try:
        return asyncio.run(run(args))
    except (BleError, OSError) as error:
        sys.stderr.write(f"zvis update: {error}\n")
        return 1
    except KeyboardInterrupt:
        sys.stderr.write("zvis update: aborted\n")
        return 130

"""Firmware update over a real bumble link: the kit's update engine writes
through the client, the kit's virtual insole answers over notifications."""
from __future__ import annotations

import asyncio
import random
from typing import Any, Awaitable, Callable

import pytest

from zvis.ble import InsoleClient, Progress, first_of_each, update_firmware
from zvis.ble.bumble_backend import BumbleBackend
from zvis.ble.virtual import virtual_link
from zvis.emulator import VirtualInsole

IMAGE = random.Random(5).randbytes(3000)  # six chunks, the last one short
Interfere = Callable[[asyncio.Task[Progress], VirtualInsole, list[Progress]], Awaitable[None]]


async def updating(image: bytes, interfere: Interfere | None) -> tuple[list[Progress], Any, VirtualInsole]:
    async with virtual_link(2) as link:
        insole = VirtualInsole(link.device(0), "left")
        await insole.start()
        central = link.device(1)
        await central.power_on()
        backend = BumbleBackend(central)
        client = InsoleClient(backend, reconnect=False)
        await client.connect("left", (await first_of_each(backend, ["left"], 5.0))["left"].address)
        events: list[Progress] = []
        task = asyncio.get_running_loop().create_task(update_firmware(client, "left", image, events.append))
        if interfere is not None:
            await interfere(task, insole, events)
        try:
            outcome: Any = await task
        except asyncio.CancelledError as cancelled:
            outcome = cancelled
        await asyncio.sleep(0.3)  # anything reported late would show now
        await client.close()
        return events, outcome, insole


async def when_uploading(events: list[Progress], chunks: int = 2) -> None:
    while sum(1 for e in events if e.state == 3) < chunks:
        await asyncio.sleep(0.005)


async def cancel_mid_upload(task: asyncio.Task[Progress], insole: VirtualInsole, events: list[Progress]) -> None:
    await when_uploading(events)
    task.cancel()


async def cancel_at_once(task: asyncio.Task[Progress], insole: VirtualInsole, events: list[Progress]) -> None:
    await asyncio.sleep(0.05)  # the engine is still loading: an abort now finds nothing to abort yet
    task.cancel()


async def drop_mid_upload(task: asyncio.Task[Progress], insole: VirtualInsole, events: list[Progress]) -> None:
    await when_uploading(events)
    assert insole.connection is not None
    await insole.connection.disconnect()


@pytest.mark.parametrize("image, interfere, terminal, message, uploaded", [
    (IMAGE, None, 6, "Upgrade completed successfully!", "all"),
    (IMAGE * 40, cancel_mid_upload, 8, "OTA Aborted by device", "part"),
    (IMAGE, cancel_at_once, 8, "OTA Aborted by device", "none"),
    (IMAGE * 40, drop_mid_upload, 7, "Timeout waiting for OTA response", "part"),
], ids=["completed", "aborted-by-user", "aborted-before-handshake", "link-lost"])
def test_update_ends_with_exactly_one_terminal_event(image: bytes, interfere: Interfere | None, terminal: int,
                                                     message: str, uploaded: str) -> None:
    events, outcome, insole = asyncio.run(asyncio.wait_for(updating(image, interfere), 30))
    assert [e.state for e in events if e.terminal] == [terminal]
    assert events[-1].state == terminal and events[-1].message == message
    assert [e.state for e in events[:2]] == [0, 1]
    if terminal == 8:
        assert isinstance(outcome, asyncio.CancelledError)  # the caller's cancel goes on after the abort
    else:
        assert outcome == events[-1]
    chunks = [e for e in events if e.state == 3]
    if uploaded == "all":
        assert insole.stats.firmware_updates == 1  # the insole verified the image's checksum and rebooted
        assert chunks[-1].message == "Uploading offset: 2560" and chunks[-1].percentage == 100.0
    elif uploaded == "part":
        assert insole.stats.firmware_updates == 0 and 0 < chunks[-1].percentage < 100
    else:
        assert insole.stats.firmware_updates == 0 and chunks == []

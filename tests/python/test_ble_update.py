"""Firmware update over a real bumble link: the kit's update engine writes
through the client, the test insole answers over notifications."""
from __future__ import annotations

import asyncio
import random
from typing import Any, Callable

import pytest

from ble_insole import BleInsole, VirtualRadio
from zvis.ble import InsoleClient, Progress, update_firmware
from zvis.ble.bumble_backend import BumbleBackend

IMAGE = random.Random(5).randbytes(3000)  # six chunks, the last one short


async def updating(image: bytes, interfere: Callable[[asyncio.Task[Progress], BleInsole, list[Progress]], Any] | None,
                   **knobs: Any) -> tuple[list[Progress], Any, BleInsole]:
    radio = VirtualRadio()
    insole = await radio.insole("left", **knobs)
    central = radio.device()
    await central.power_on()
    client = InsoleClient(BumbleBackend(central), reconnect=False)
    await client.connect("left", insole.address)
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


async def cancel_mid_upload(task: asyncio.Task[Progress], insole: BleInsole, events: list[Progress]) -> None:
    await when_uploading(events)
    task.cancel()


async def drop_mid_upload(task: asyncio.Task[Progress], insole: BleInsole, events: list[Progress]) -> None:
    await when_uploading(events)
    await insole.drop_link()


@pytest.mark.parametrize("image, interfere, terminal, message", [
    (IMAGE, None, 6, "Upgrade completed successfully!"),
    (IMAGE * 40, cancel_mid_upload, 8, "OTA Aborted by device"),
    (IMAGE * 40, drop_mid_upload, 7, "Timeout waiting for OTA response"),
], ids=["completed", "aborted-by-user", "link-lost"])
def test_update_ends_with_exactly_one_terminal_event(image: bytes, interfere: Any, terminal: int, message: str) -> None:
    events, outcome, insole = asyncio.run(asyncio.wait_for(updating(image, interfere), 30))
    assert [e.state for e in events if e.terminal] == [terminal]
    assert events[-1].state == terminal and events[-1].message == message
    assert [e.state for e in events[:3]] == [0, 1, 2]
    if terminal == 6:
        assert outcome == events[-1]
        assert bytes(insole.image) == image
        assert [e.message for e in events if e.state == 3][-1] == "Uploading offset: 2560"
    elif terminal == 8:
        assert isinstance(outcome, asyncio.CancelledError)  # the caller's cancel goes on after the abort
        assert 0 < len(insole.image) < len(image)
    else:
        assert outcome == events[-1]
        assert 0 < len(insole.image) < len(image)

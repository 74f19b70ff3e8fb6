"""The Python examples: the BLE client over a virtual link, and the plot."""

from __future__ import annotations

import asyncio
import struct
import sys
from pathlib import Path

import pytest

from fake_insole import FakeInsole

import ra_rirave_div as rr
from zvis.ble.bumble_backend import BumbleBackend
from zvis.ble.virtual import virtual_link
from zvis.emulator import VirtualInsole

EXAMPLES = Path(__file__).resolve().parents[2] / "examples" / "python"
sys.path.insert(0, str(EXAMPLES))

import ble_client  # noqa: E402
import plot_pressure  # noqa: E402


def test_ble_client_streams_both_feet_over_a_virtual_link() -> None:
    async def scenario():
        async with virtual_link(3) as link:
            for i, foot in enumerate(("left", "right")):
                await VirtualInsole(link.device(i), foot).start()
            central = link.device(2)
            await central.power_on()
            return await ble_client.stream(BumbleBackend(central), 1.0)

    batches = asyncio.run(asyncio.wait_for(scenario(), 30))
    assert sorted(batches) == ["left", "right"]
    for foot, batch in batches.items():
        assert batch.foot == foot and len(batch) >= 40
        assert int(batch.gap.sum()) == 0
        assert (batch.seq[1:] - batch.seq[:-1] == 1).all()


def test_plot_from_a_capture(tmp_path):
    capture = tmp_path / "capture.bin"
    insole = FakeInsole("x", rr.DEVICE_RIGHT)
    capture.write_bytes(b"".join(insole.next_sample() for _ in range(60)) + b"\x00garbage")
    traces = plot_pressure.read_capture(capture)
    assert len(traces["right"].times_s) == 60 and not traces["left"].times_s
    assert traces["right"].pressure[0] == [(7 + k) % 1000 for k in range(48)]
    out = tmp_path / "plot.png"
    plot_pressure.plot(traces, out)
    assert out.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_plot_records_the_mock_stream(tmp_path):
    out = tmp_path / "mock.png"
    assert plot_pressure.main(["--seconds", "0.5", "-o", str(out)]) == 0
    header = out.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    width, height = struct.unpack(">II", header[16:24])
    assert width > 600 and height > 400

"""Gait over the whole real path: two virtual insoles walking on virtual BLE
controllers, streamed to the kit's client into a recording, read back and
analysed, against the walking model's true events."""
from __future__ import annotations

import asyncio
import time
from pathlib import Path

import numpy as np

import zvis
from test_gait import match
from zvis.ble import InsoleClient, first_of_each
from zvis.ble.bumble_backend import BumbleBackend
from zvis.ble.virtual import virtual_link
from zvis.emulator import Faults, VirtualInsole
from zvis.recording import RecordingWriter
from zvis.walking import FEET, Gait, Walker


async def walk_over_ble(path: Path, seconds: float, origin_ns: int) -> dict[str, Walker]:
    gait = Gait(cadence=112, noise=0.02)
    walkers = {foot: Walker(foot, gait, seed=7) for foot in FEET}
    async with virtual_link(3) as link:
        insoles = [VirtualInsole(link.device(i), foot, motion=walkers[foot], motion_origin_ns=origin_ns,
                                 faults=Faults(loss=0.01, drift_ppm=100.0 if foot == "left" else -100.0, seed=i))
                   for i, foot in enumerate(FEET)]
        for insole in insoles:
            await insole.start()
        central = link.device(2)
        await central.power_on()
        backend = BumbleBackend(central)
        with RecordingWriter(path, source="virtual insoles") as writer:
            client = InsoleClient(backend, recording=writer)
            found = await first_of_each(backend, FEET, 5.0)
            for foot in FEET:
                await client.connect(foot, found[foot].address)
            for foot in FEET:
                await client.start_stream(foot, 50)
            await asyncio.sleep(seconds)
            await client.close()
        for insole in insoles:
            await insole.stop()
    return walkers


def test_walking_insoles_recorded_over_ble_give_the_true_events(tmp_path):
    path = tmp_path / "walk.zvr"
    origin_ns = time.monotonic_ns()
    walkers = asyncio.run(asyncio.wait_for(walk_over_ble(path, 20.0, origin_ns), 90.0))
    recording = zvis.read(path)
    result = zvis.gait(recording)
    # the recording's clock starts at its header; the walkers' at origin_ns
    shift = (origin_ns - recording.header.monotonic_ns) / 1e9
    for foot in FEET:
        batch = recording.foot(foot)
        assert batch is not None and len(batch) > 800
        assert np.sum(batch.gap[batch.gap > 0]) > 0  # the insoles did lose notifications
        t0, t1 = batch.time_s[0] + 0.5, batch.time_s[-1] - 0.5
        true = [e for e in walkers[foot].events(t0 - shift, t1 - shift)]
        true = [type(e)(e.time_s + shift, e.foot, e.kind) for e in true]
        found = [e for e in result.events if e.foot == foot and t0 <= e.time_s <= t1]
        # the host clock the samples are mapped to includes the link's delivery
        # delay (a few ms here), so the events are matched within two samples;
        # on a loaded machine the event loop can stamp a burst late before the
        # clock map has settled, which may push one more event past that
        hits, false, errors = match(true, found, tol=0.04)
        assert len(true) > 30
        assert hits >= len(true) - 2, (hits, len(true), np.abs(errors).max())
        assert false <= 1
        assert np.median(np.abs(errors)) < 0.015
    assert abs(result.summary["cadence_spm"] - 112) < 3

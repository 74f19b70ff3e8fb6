"""The BLE client end to end: the real client and bumble's real host stack on
virtual controllers, against test insoles on the same virtual link."""
from __future__ import annotations

import asyncio
import json
from typing import Any

import pytest
import ra_rirave_div as rr

from ble_insole import BleInsole, VirtualRadio
from zvis.ble import BleError, InsoleClient, first_of_each, insoles
from zvis.ble.bumble_backend import BumbleBackend


def run(coro: Any, timeout_s: float = 60.0) -> Any:
    return asyncio.run(asyncio.wait_for(coro, timeout_s))


class Capture:
    """Everything the client handed out: notifications per foot, link events."""

    def __init__(self) -> None:
        self.chunks: dict[str, list[tuple[int, bytes]]] = {"left": [], "right": []}
        self.events: list[tuple[str, int, str]] = []

    def notification(self, foot: str, t: int, data: bytes) -> None:
        self.chunks[foot].append((t, data))

    def event(self, foot: str, t: int, text: str) -> None:
        self.events.append((foot, t, text))

    def decoded(self, foot: str) -> tuple[list[dict[str, Any]], dict[str, Any]]:
        """Sensor messages in the order received, and the parser's counters."""
        parser = rr.StreamParser(strict_crc=True)
        messages = [json.loads(t) for _, data in self.chunks[foot] for t in parser.push(data)]
        return [m["sensorData"] for m in messages if "sensorData" in m], parser.stats()


def truth(insole: BleInsole) -> list[dict[str, Any]]:
    """The sensor messages the insole really delivered, decoded the same way."""
    parser = rr.StreamParser(strict_crc=True)
    return [json.loads(t)["sensorData"] for s in insole.sent if s.delivered for t in parser.push(s.data)]


async def streaming_pair(seconds: float, *, left_knobs: dict[str, Any] | None = None, during: Any = None,
                         **client_options: Any) -> tuple[Capture, BleInsole, BleInsole, InsoleClient]:
    radio = VirtualRadio()
    left = await radio.insole("left", **(left_knobs or {}))
    right = await radio.insole("right", seed=2)
    central = radio.device()
    await central.power_on()
    capture = Capture()
    client = InsoleClient(BumbleBackend(central), observers=[capture.notification], on_event=capture.event,
                          **client_options)
    await client.connect("left", left.address)
    await client.connect("right", right.address)
    for foot in ("left", "right"):
        await client.start_stream(foot, 50)
    if during is not None:
        await during(client, left)
    await asyncio.sleep(seconds)
    await client.close()
    return capture, left, right, client


def test_scan_finds_both_feet_with_their_sides() -> None:
    async def scenario() -> tuple[list[Any], dict[str, Any], BleInsole, BleInsole]:
        radio = VirtualRadio()
        left = await radio.insole("left")
        right = await radio.insole("right")
        stranger = radio.device()  # advertises, but is no insole
        await stranger.power_on()
        await stranger.start_advertising(advertising_data=bytes([2, 0x01, 0x06, 4, 0x09]) + b"Mug")
        central = radio.device()
        await central.power_on()
        backend = BumbleBackend(central)
        return await insoles(backend, 0.5), await first_of_each(backend, ["right"], 5.0), left, right

    found, first, left, right = run(scenario())
    assert [(a.address, a.foot) for a in found] == [(left.address, "left"), (right.address, "right")]
    assert all(a.manufacturer_data == {rr.COMPANY_ID_ZORVIK: bytes([code])} for a, code in zip(found, (1, 3)))
    assert all(rr.INSOLE_SERVICE_UUID in a.service_uuids for a in found)
    assert list(first) == ["right"] and first["right"].address == right.address


def test_requests_are_answered_by_msg_id_and_time_out_with_a_clear_error() -> None:
    async def scenario() -> tuple[dict[str, Any], dict[str, Any], str]:
        radio = VirtualRadio()
        left = await radio.insole("left")
        central = radio.device()
        await central.power_on()
        client = InsoleClient(BumbleBackend(central), request_timeout_s=0.3)
        await client.connect("left", left.address)
        info, battery = await asyncio.gather(client.device_info("left"), client.battery("left"))
        left.mute = True
        with pytest.raises(BleError) as error:
            await client.battery("left")
        await client.close()
        return info, battery, str(error.value)

    info, battery, error = run(scenario())
    assert info["deviceId"] == "DEVICE_LEFT" and info["fwVersion"] == "1.2.3"
    assert battery == {"batteryPct": 87, "voltageMv": 3950}
    assert error == "the left insole did not answer the battery request within 0.3 s"


def test_record_ten_seconds_of_both_feet_loses_nothing() -> None:
    capture, left, right, _ = run(streaming_pair(10.0))
    for insole in (left, right):
        received, stats = capture.decoded(insole.foot)
        sent = truth(insole)
        assert len(sent) >= 450  # ten seconds at 50 Hz, give or take the start
        assert received == sent  # every sample, values as sent, in order
        assert stats["packets_lost"] == 0 and stats["crc_errors"] == 0 and stats["dropped_bytes"] == 0
        times = [t for t, _ in capture.chunks[insole.foot]]
        assert all(b > a for a, b in zip(times, times[1:]))
    assert capture.events == []


def test_link_lost_mid_stream_reconnects_and_marks_the_gap() -> None:
    async def drop_left(client: InsoleClient, left: BleInsole) -> None:
        await asyncio.sleep(1.0)
        await left.drop_link()

    capture, left, right, client = run(streaming_pair(3.0, during=drop_left))
    assert [(foot, text) for foot, _, text in capture.events] == [("left", "disconnected"), ("left", "reconnected")]
    lost_at, back_at = capture.events[0][1], capture.events[1][1]
    assert (back_at - lost_at) / 1e9 < 2.0
    assert left.connections == 2 and client.feet["left"].reconnects == 1

    received, stats = capture.decoded("left")
    seqs = [s["seqNum"] for s in received]
    assert received == truth(left)  # nothing lost that was delivered, nothing twice
    assert len(set(seqs)) == len(seqs)
    gaps = [(a, b) for a, b in zip(seqs, seqs[1:]) if b != a + 1]
    assert len(gaps) == 1
    missing = gaps[0][1] - gaps[0][0] - 1
    assert missing > 0 and stats["packets_lost"] == missing and stats["sequence_discontinuities"] == 1

    received, stats = capture.decoded("right")  # the other foot streamed on undisturbed
    seqs = [s["seqNum"] for s in received]
    assert seqs == list(range(seqs[0], seqs[0] + len(seqs))) and len(seqs) >= 140
    assert received == truth(right) and stats["packets_lost"] == 0


def test_one_percent_notification_loss_is_counted_as_lost_and_nothing_else() -> None:
    capture, left, right, _ = run(streaming_pair(6.0, left_knobs={"loss": 0.01, "seed": 7}))
    dropped = sum(1 for s in left.sent if not s.delivered)
    assert dropped > 0  # the seed gives some loss in six seconds
    received, stats = capture.decoded("left")
    assert received == truth(left)
    assert stats["packets_lost"] == dropped
    assert stats["crc_errors"] == stats["dropped_bytes"] == stats["protobuf_errors"] == 0
    assert capture.events == []
    assert capture.decoded("right")[1]["packets_lost"] == 0

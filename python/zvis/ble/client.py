"""``InsoleClient``: one or both insoles over one BLE back end.

Every notification gets its host receive time (``time.monotonic_ns``) the
moment it arrives and goes, in this order, to the raw observers, the recording
and the foot's sample parser. Requests are framed by the kit's builders and
matched to their answers by ``msg_id``; answers are decoded only while a
request waits, so streaming costs nothing beyond the sample parser. A lost
link is reopened with back-off while the other foot keeps streaming.
"""
from __future__ import annotations

import asyncio
import itertools
import json
import time
from dataclasses import dataclass, field
from typing import Any, Callable

import ra_rirave_div as rr

from zvis.ble.backend import Backend, BleError, Link

DEST = {"left": rr.DEVICE_LEFT, "right": rr.DEVICE_RIGHT}
REQUEST_TIMEOUT_S = 2.0
BACKOFF_S = (0.1, 0.2, 0.5, 1.0, 2.0)  # then 2 s between attempts

Observer = Callable[[str, int, bytes], None]  # (foot, host_time_ns, data)
EventSink = Callable[[str, int, str], None]  # (foot, host_time_ns, text)


@dataclass
class Foot:
    """What the client knows of one insole. Owned by its ``InsoleClient``."""

    foot: str
    address: str
    link: Link | None = None
    parser: Any = None  # zvis.SampleParser when the client parses samples
    batches: list[Any] = field(default_factory=list)
    rate_hz: int = 0  # the stream configuration to restore after a reconnect (0: not streaming)
    notifications: int = 0
    reconnects: int = 0
    # msg_id -> the future its answer completes; answers are decoded only while this is not empty
    pending: dict[int, asyncio.Future[dict[str, Any]]] = field(default_factory=dict)
    control: rr.StreamParser = field(default_factory=rr.StreamParser)
    reconnecting: asyncio.Task[None] | None = None

    @property
    def dest(self) -> int:
        return DEST[self.foot]


def start_stream_request(msg_id: int, rate_hz: int, dest_id: int) -> bytes:
    """The frame that configures and starts an insole's stream. Pressure is
    asked for calibrated (per-cell load), not raw: the samples, the export and
    the gait analysis read loads, and the standard enable-stream frame asks
    for raw cell readings. Shear and IMU come calibrated too."""
    return rr.build_sensor_stream_config_request(msg_id, dest_id=dest_id, sample_rate_hz=rate_hz,
                                                 pressure_mode="calibrated", shear_mode="calibrated",
                                                 imu_mode="calibrated", shear_enabled=True)


class InsoleClient:
    """Connects insoles, asks them things, streams them. One owner; all calls
    on one asyncio event loop.

    ``observers`` see every notification raw; ``recording`` (a
    ``zvis.RecordingWriter``) gets every notification and the link events;
    with ``parse`` each foot gets a ``zvis.SampleParser`` whose batches
    collect in ``foot(...).batches`` (or go to ``on_samples``).
    """

    def __init__(self, backend: Backend, *, observers: list[Observer] | None = None, recording: Any = None,
                 parse: bool = False, on_samples: Callable[[Any], None] | None = None,
                 on_event: EventSink | None = None, reconnect: bool = True,
                 request_timeout_s: float = REQUEST_TIMEOUT_S, origin_ns: int | None = None) -> None:
        self.backend = backend
        self.observers: list[Observer] = list(observers or [])
        self.recording = recording
        self.parse = parse
        self.on_samples = on_samples
        self.on_event = on_event
        self.reconnect = reconnect
        self.request_timeout_s = request_timeout_s
        self.origin_ns = time.monotonic_ns() if origin_ns is None else origin_ns
        self.feet: dict[str, Foot] = {}
        self._msg_ids = itertools.count(1)
        self._closing = False

    # ---- connection -------------------------------------------------------------------

    def foot(self, foot: str) -> Foot:
        try:
            return self.feet[foot]
        except KeyError:
            raise BleError(f"the {foot} insole is not connected (connect it first)") from None

    async def connect(self, foot: str, address: str) -> Foot:
        """Open the link to the ``foot`` ("left"/"right") insole at ``address``
        and subscribe to what it sends."""
        if foot not in DEST:
            raise ValueError(f"foot must be 'left' or 'right', not {foot!r}")
        if foot in self.feet:
            raise BleError(f"the {foot} insole is already connected ({self.feet[foot].address})")
        state = Foot(foot, address)
        if self.parse:
            import zvis

            state.parser = zvis.SampleParser(foot, origin_ns=self.origin_ns)
        await self._open(state)
        self.feet[foot] = state
        return state

    async def _open(self, state: Foot) -> None:
        loop = asyncio.get_running_loop()
        live: list[Link] = []  # the link once it is this foot's
        early: list[bool] = []  # lost before that: the opening fails instead

        def lost() -> None:
            if not live:
                early.append(True)
                return
            try:
                here = asyncio.get_running_loop()
            except RuntimeError:
                here = None
            if here is loop:
                self._lost(state, live[0])
            else:  # some OS stacks report a loss on a thread of their own
                loop.call_soon_threadsafe(self._lost, state, live[0])

        link = await self.backend.connect(state.address, lost)
        try:
            await link.subscribe(self._receiver(state))
            if early or not link.connected:
                raise BleError(f"{state.address}: the link was lost while it was being set up")
        except BaseException:
            await link.disconnect()
            raise
        state.link = link
        live.append(link)

    def _receiver(self, state: Foot) -> Callable[[bytes], None]:
        # The hot path: one closure per link, nothing looked up twice.
        foot = state.foot
        observers = self.observers
        recording = self.recording
        parser = state.parser
        on_samples = self.on_samples
        batches = state.batches
        clock = time.monotonic_ns

        def received(data: bytes) -> None:
            now = clock()
            state.notifications += 1
            for observer in observers:
                observer(foot, now, data)
            if recording is not None:
                recording.notification(foot, now, data)
            if parser is not None:
                batch = parser.push(data, now)
                if len(batch):
                    if on_samples is not None:
                        on_samples(batch)
                    else:
                        batches.append(batch)
            if state.pending:
                self._answers(state, data)

        return received

    def _answers(self, state: Foot, data: bytes) -> None:
        try:
            texts = state.control.push(data)
        except ValueError:  # a broken frame answers nothing; the request times out
            return
        for text in texts:
            message = json.loads(text)
            future = state.pending.pop(int(message.get("msgId", 0)), None)
            if future is not None and not future.done():
                future.set_result(message)
        if not state.pending:
            state.control.reset()

    def _event(self, state: Foot, text: str) -> None:
        now = time.monotonic_ns()
        if self.recording is not None:
            self.recording.event(state.foot, now, text)
        if self.on_event is not None:
            self.on_event(state.foot, now, text)

    def _lost(self, state: Foot, link: Link) -> None:
        if state.link is not link:
            return  # a late report of a link already given up
        state.link = None
        for future in state.pending.values():
            if not future.done():
                future.set_exception(BleError(f"the {state.foot} insole's link was lost"))
        state.pending.clear()
        self._event(state, "disconnected")
        if self.reconnect and not self._closing and state.reconnecting is None:
            state.reconnecting = asyncio.get_running_loop().create_task(self._reconnect(state))

    async def _reconnect(self, state: Foot) -> None:
        try:
            for attempt in itertools.count():
                await asyncio.sleep(BACKOFF_S[min(attempt, len(BACKOFF_S) - 1)])
                if self._closing:
                    return
                # Bytes of a frame cut by the loss must not join the next link's.
                if state.parser is not None:
                    state.parser.reset_stream()
                state.control.reset()
                try:
                    await self._open(state)
                except BleError:
                    continue
                if state.rate_hz:
                    try:
                        await self.start_stream(state.foot, state.rate_hz)
                    except BleError:
                        continue  # lost again while configuring: the next loss schedules nothing, so go on here
                state.reconnects += 1
                self._event(state, "reconnected")
                return
        finally:
            state.reconnecting = None

    # ---- requests ---------------------------------------------------------------------

    async def request(self, foot: str, build: Callable[[int, int], bytes], what: str,
                      timeout_s: float | None = None) -> dict[str, Any]:
        """Send the frame ``build(msg_id, dest_id)`` and return the insole's
        answer (the decoded message as a dict)."""
        state = self.foot(foot)
        if state.link is None:
            raise BleError(f"the {foot} insole is not connected (link lost, reconnecting)")
        msg_id = next(self._msg_ids) & 0xFFFFFFFF
        future: asyncio.Future[dict[str, Any]] = asyncio.get_running_loop().create_future()
        state.pending[msg_id] = future
        try:
            await state.link.write(build(msg_id, state.dest))
            answer = await asyncio.wait_for(future, self.request_timeout_s if timeout_s is None else timeout_s)
        except asyncio.TimeoutError:
            raise BleError(f"the {foot} insole did not answer the {what} request within "
                           f"{self.request_timeout_s if timeout_s is None else timeout_s:g} s") from None
        finally:
            state.pending.pop(msg_id, None)
            if not state.pending:
                state.control.reset()
        error = int(answer.get("errCode", 0) or 0)
        if error:
            raise BleError(f"the {foot} insole refused the {what} request (error code {error})")
        return answer

    async def device_info(self, foot: str) -> dict[str, Any]:
        answer = await self.request(foot, rr.build_device_info_request, "device info")
        return dict(answer.get("deviceInfo", {}))

    async def battery(self, foot: str) -> dict[str, Any]:
        answer = await self.request(foot, rr.build_battery_request, "battery")
        return dict(answer.get("batteryData", {}))

    async def start_stream(self, foot: str, rate_hz: int = rr.DEFAULT_SAMPLE_RATE_HZ) -> None:
        """Configure the stream at ``rate_hz`` (calibrated pressure, shear and
        IMU: see ``start_stream_request``) and start it; remembered, so a
        reconnect restores it."""
        if rate_hz <= 0:
            raise ValueError("the stream rate must be a positive number of hertz")
        state = self.foot(foot)
        before = state.notifications
        try:
            await self.request(foot, lambda i, d: start_stream_request(i, rate_hz, d), "start stream")
        except BleError:
            # An insole that streams without acknowledging has still done what we asked.
            if state.link is None or state.notifications == before:
                raise
        state.rate_hz = rate_hz

    async def stop_stream(self, foot: str) -> None:
        state = self.foot(foot)
        state.rate_hz = 0
        await self.request(foot, lambda i, d: rr.build_enable_sensor_stream_request(i, 0, d), "stop stream")

    async def close(self) -> None:
        """Stop the streams (best effort), close the links; the recording is
        left to its owner."""
        self._closing = True
        for state in self.feet.values():
            if state.reconnecting is not None:
                state.reconnecting.cancel()
        for state in self.feet.values():
            if state.link is not None and state.rate_hz:
                try:
                    await self.stop_stream(state.foot)
                except BleError:
                    pass
        for state in self.feet.values():
            if state.link is not None:
                await state.link.disconnect()
                state.link = None

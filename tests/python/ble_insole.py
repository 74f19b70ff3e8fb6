"""A small insole peripheral on a real bumble stack, for the BLE client tests.

It advertises like an insole, serves the TX/RX characteristics, answers the
requests the client sends (echoing their msg_id), streams the frames of the
kit's mock insole at the configured rate (the sequence number follows time, so
a dropped link leaves a real gap), plays the device side of a firmware update,
and has fault knobs: notification loss, dropping the link, a silent update.
It records what it sent so tests compare against the truth.
"""
from __future__ import annotations

import asyncio
import random
import socket
import struct
import threading
import time
from dataclasses import dataclass, field
from typing import Any

import ra_rirave_div as rr
from bumble.controller import Controller
from bumble.device import Connection, Device
from bumble.gatt import Characteristic, CharacteristicValue, Service
from bumble.hci import Address
from bumble.host import Host
from bumble.link import LocalLink
from bumble.transport.common import AsyncPipeSink

from insole import f_bytes, f_varint, frame, parse_fields
from zvis._core import native

FOOT_CODE = {"left": 1, "right": 3}


def ad(kind: int, data: bytes) -> bytes:
    return bytes([len(data) + 1, kind]) + data


def uuid_le(text: str) -> bytes:
    return bytes.fromhex(text.replace("-", ""))[::-1]


def answer_frame(msg_id: int, body: bytes) -> bytes:
    return frame(f_varint(1, msg_id) + body)


def ota_resp(state: int, offset: int, result: int = 0) -> bytes:
    return frame(f_bytes(50, f_varint(1, state) + f_varint(2, offset) + f_varint(3, result)))


def take_frames(buffer: bytearray) -> list[bytes]:
    """Cut the complete request frames off the front of ``buffer``."""
    out = []
    while len(buffer) >= 13:
        (n,) = struct.unpack_from("<H", buffer, 6)
        if len(buffer) < 13 + n:
            break
        out.append(bytes(buffer[11 : 11 + n]))
        del buffer[: 13 + n]
    return out


@dataclass
class Sent:
    seq: int
    data: bytes
    delivered: bool


@dataclass
class BleInsole:
    device: Device
    foot: str
    loss: float = 0.0  # fraction of sample notifications dropped
    ota_silent: bool = False  # never answer firmware-update requests
    mute: bool = False  # answer nothing at all
    seed: int = 1
    sent: list[Sent] = field(default_factory=list)
    requests: list[dict[int, Any]] = field(default_factory=list)
    image: bytearray = field(default_factory=bytearray)
    connection: Connection | None = None
    rate_hz: int = 0
    connections: int = 0

    def __post_init__(self) -> None:
        self._rx_buffer = bytearray()
        self._random = random.Random(self.seed)
        self._stream: asyncio.Task[None] | None = None
        self._t0 = 0.0
        self._image_size = 0
        self.tx = Characteristic(rr.INSOLE_TX_UUID, Characteristic.Properties.NOTIFY, Characteristic.READABLE, b"")
        self.rx: Characteristic[bytes] = Characteristic(rr.INSOLE_RX_UUID,
                                 Characteristic.Properties.WRITE_WITHOUT_RESPONSE | Characteristic.Properties.WRITE,
                                 Characteristic.WRITEABLE, CharacteristicValue(write=self._on_write))
        self.device.add_service(Service(rr.INSOLE_SERVICE_UUID, [self.tx, self.rx]))
        self.device.on(Device.EVENT_CONNECTION, self._on_connection)

    @property
    def address(self) -> str:
        return str(self.device.random_address)

    async def start(self) -> None:
        await self.device.power_on()
        adv = (ad(0x01, b"\x06") + ad(0x07, uuid_le(rr.INSOLE_SERVICE_UUID))
               + ad(0xFF, struct.pack("<H", rr.COMPANY_ID_ZORVIK) + bytes([FOOT_CODE[self.foot]])))
        await self.device.start_advertising(auto_restart=True, advertising_data=adv,
                                            scan_response_data=ad(0x09, f"Insole {self.foot}".encode()),
                                            advertising_interval_min=20, advertising_interval_max=20)

    def _on_connection(self, connection: Connection) -> None:
        self.connection = connection
        self.connections += 1
        connection.on(Connection.EVENT_DISCONNECTION, lambda *_: self._on_disconnection(connection))

    def _on_disconnection(self, connection: Connection) -> None:
        if self.connection is connection:
            self.connection = None
        if self._stream is not None:  # a real insole stops streaming with its link
            self._stream.cancel()
            self._stream = None

    async def drop_link(self) -> None:
        assert self.connection is not None
        await self.connection.disconnect()

    # ---- requests ---------------------------------------------------------------------

    def _on_write(self, connection: Connection, value: bytes) -> None:
        self._rx_buffer += value
        for payload in take_frames(self._rx_buffer):
            request = dict(parse_fields(payload))
            self.requests.append(request)
            for out in self._answer(request):
                asyncio.get_running_loop().create_task(self._send(connection, out))

    def _answer(self, req: dict[int, Any]) -> list[bytes]:
        msg_id = req.get(1, 0)
        if self.mute:
            return []
        if req.get(10):
            return [answer_frame(msg_id, f_bytes(10, f_varint(1, rr.DEVICE_LEFT if self.foot == "left" else rr.DEVICE_RIGHT)
                                                 + f_bytes(4, b"TestSole") + f_bytes(5, b"1.2.3")))]
        if req.get(12):
            return [answer_frame(msg_id, f_bytes(12, f_varint(1, 87) + f_varint(2, 3950)))]
        if 31 in req:
            command = dict(parse_fields(req[31])).get(1, 0)
            rate = dict(parse_fields(dict(parse_fields(req.get(30, b""))).get(2, b""))).get(2, 50) if 30 in req else 50
            if command == 1:
                self._start_stream(rate)
            elif self._stream is not None:
                self._stream.cancel()
                self._stream = None
            return [answer_frame(msg_id, f_bytes(13, b""))]
        if self.ota_silent:
            return []
        if 50 in req:
            cmd = dict(parse_fields(req[50]))
            if cmd.get(1) == 1:
                self._image_size = cmd.get(2, 0)
                return [ota_resp(1, 0)]
            if cmd.get(1) == 2:
                return [ota_resp(3, self._image_size), ota_resp(4, self._image_size)]
            return []
        if 51 in req:
            chunk = dict(parse_fields(req[51]))
            offset, data = chunk.get(1, 0), chunk.get(2, b"")
            self.image[offset : offset + len(data)] = data
            return [ota_resp(1, offset + len(data))]
        return [answer_frame(msg_id, b"")]

    async def _send(self, connection: Connection, data: bytes) -> bool:
        size = connection.att_mtu - 3
        try:
            for i in range(0, len(data), size):
                await self.device.notify_subscriber(connection, self.tx, data[i : i + size], force=True)
        except Exception:
            return False  # the link went away mid-frame
        return True

    # ---- streaming --------------------------------------------------------------------

    def _start_stream(self, rate: int) -> None:
        self.rate_hz = rate
        if self._t0 == 0.0:
            self._t0 = time.monotonic()
        if self._stream is None:
            self._stream = asyncio.get_running_loop().create_task(self._streaming())

    async def _streaming(self) -> None:
        period = 1.0 / self.rate_hz
        last = self.sent[-1].seq if self.sent else 0
        # The count follows time across a lost link (those samples are gone),
        # and runs on one by one while streaming (late ones are sent in a burst).
        seq = max(last + 1, int((time.monotonic() - self._t0) / period) + 1)
        while True:
            data = native.mock_sample_frame(self.foot, seq)
            connection = self.connection
            if connection is None:
                return
            delivered = self._random.random() >= self.loss
            if delivered:
                delivered = await self._send(connection, data)
            self.sent.append(Sent(seq, data, delivered))
            seq += 1
            await asyncio.sleep(max(0.0, self._t0 + (seq - 1) * period - time.monotonic()))


class VirtualRadio:
    """Controllers on one in-process link: the client's and one per insole."""

    def __init__(self) -> None:
        self.link = LocalLink()
        self._n = 0

    def device(self) -> Device:
        self._n += 1
        address = ":".join([f"C{self._n}"] * 6)
        controller = Controller(f"C{self._n}", link=self.link, public_address=address)
        return Device(address=Address(address), host=Host(controller, AsyncPipeSink(controller)))

    async def insole(self, foot: str, **knobs: Any) -> BleInsole:
        insole = BleInsole(self.device(), foot, **knobs)
        await insole.start()
        return insole


class RadioThread:
    """Test insoles and one controller exposed on a TCP transport, run by a
    thread of their own, so that a program in the test's thread (a command,
    a blocking source) reaches them as it would reach a dongle."""

    def __init__(self, feet: tuple[str, ...] = ("left", "right")) -> None:
        self.feet = feet
        self.insoles: dict[str, BleInsole] = {}  # the first of each foot
        self.all: list[BleInsole] = []
        self.port = 0
        self._ready = threading.Event()
        self._loop: asyncio.AbstractEventLoop | None = None
        self._stop: asyncio.Event | None = None
        self._thread = threading.Thread(target=lambda: asyncio.run(self._main()), daemon=True)

    @property
    def transport(self) -> str:
        return f"tcp-client:127.0.0.1:{self.port}"

    async def _main(self) -> None:
        from bumble.transport import open_transport

        self._loop, self._stop = asyncio.get_running_loop(), asyncio.Event()
        radio = VirtualRadio()
        for n, foot in enumerate(self.feet):
            self.all.append(await radio.insole(foot, seed=n + 1))
            self.insoles.setdefault(foot, self.all[-1])
        with socket.socket() as probe:  # a free port for the server
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        transport = await open_transport(f"tcp-server:127.0.0.1:{self.port}")
        Controller("exposed", host_source=transport.source, host_sink=transport.sink, link=radio.link,
                   public_address="E0:E1:E2:E3:E4:E5")
        self._ready.set()
        await self._stop.wait()
        await transport.close()

    def __enter__(self) -> RadioThread:
        self._thread.start()
        assert self._ready.wait(10), "the virtual radio did not start"
        return self

    def __exit__(self, *_: object) -> None:
        assert self._loop is not None and self._stop is not None
        self._loop.call_soon_threadsafe(self._stop.set)
        self._thread.join(10)

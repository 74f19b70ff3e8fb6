"""The bleak back end over a fake of the OS side (bleak's platform layer),
since these machines have no Bluetooth adapter: bleak's own front end runs,
only the platform calls below it are stand-ins."""
from __future__ import annotations

import asyncio
from typing import Any, Callable

import pytest
import ra_rirave_div as rr
from bleak.backends.characteristic import BleakGATTCharacteristic
from bleak.backends.client import BaseBleakClient
from bleak.backends.scanner import AdvertisementData, BaseBleakScanner
from bleak.backends.service import BleakGATTService, BleakGATTServiceCollection
from bleak.exc import BleakError

from zvis._core import native
from zvis.ble import BleError, InsoleClient
from zvis.ble.bleak_backend import BleakBackend

LEFT, RIGHT, OTHER = "AA:00:00:00:00:02", "AA:00:00:00:00:03", "AA:00:00:00:00:09"
ADVERTS = {
    LEFT: ("Insole L", {rr.COMPANY_ID_ZORVIK: b"\x02"}),
    RIGHT: ("Insole R", {rr.COMPANY_ID_LEGACY: b"\x03"}),  # the earlier company identifier
    OTHER: ("Mug", {0x004C: b"\x03"}),  # foot byte, but not an insole maker
}


class OsScanner(BaseBleakScanner):
    unreachable = False  # as on a machine without a Bluetooth service

    def __init__(self, detection_callback: Any, service_uuids: Any, scanning_mode: str = "active", **_: Any) -> None:
        super().__init__(detection_callback, service_uuids)

    async def start(self) -> None:
        if self.unreachable:
            raise FileNotFoundError(2, "No such file or directory")
        for address, (name, data) in ADVERTS.items():
            adv = AdvertisementData(name, data, {}, [rr.INSOLE_SERVICE_UUID], None, -60, ())
            self.call_detection_callbacks(self.create_or_update_device(address, address, name, None, adv), adv)

    async def stop(self) -> None:
        pass


class OsClient(BaseBleakClient):
    """One peripheral per address: answers battery requests, records writes."""

    mtu = 23
    writes: list[bytes] = []
    instances: list[OsClient] = []
    refuse = False

    def __init__(self, address_or_ble_device: Any, **kwargs: Any) -> None:
        super().__init__(address_or_ble_device, **kwargs)
        self.notify: Callable[[bytearray], None] | None = None
        self._connected = False
        self._buffer = bytearray()
        OsClient.instances.append(self)

    @property
    def name(self) -> str:
        return "fake"

    @property
    def mtu_size(self) -> int:
        return self.mtu

    @property
    def is_connected(self) -> bool:
        return self._connected

    async def connect(self, pair: bool, **kwargs: Any) -> None:
        if self.refuse:
            raise BleakError("Device with address AA:00:00:00:00:02 was not found.")
        services = BleakGATTServiceCollection()
        service = BleakGATTService(None, 1, rr.INSOLE_SERVICE_UUID)
        services.add_service(service)
        chars: tuple[tuple[int, str, Any], ...] = ((2, rr.INSOLE_TX_UUID, ["notify"]),
                                                   (4, rr.INSOLE_RX_UUID, ["write-without-response"]))
        for handle, uuid, props in chars:
            char = BleakGATTCharacteristic(None, handle, uuid, props, lambda: self.mtu - 3, service)
            services.add_characteristic(char)
        self.services = services
        self._connected = True

    async def disconnect(self) -> None:
        # Some OS stacks report our own disconnect through the same callback.
        self._connected = False
        if self._disconnected_callback is not None:
            self._disconnected_callback()

    def lose_link(self) -> None:
        self._connected = False
        assert self._disconnected_callback is not None
        self._disconnected_callback()

    async def start_notify(self, characteristic: BleakGATTCharacteristic, callback: Any, **kwargs: Any) -> None:
        assert characteristic.uuid == rr.INSOLE_TX_UUID and self.notify is None
        self.notify = callback

    async def write_gatt_char(self, characteristic: BleakGATTCharacteristic, data: Any, response: bool) -> None:
        assert characteristic.uuid == rr.INSOLE_RX_UUID and not response
        OsClient.writes.append(bytes(data))
        self._buffer += data
        requests, errors, consumed = native.read_requests(bytes(self._buffer))
        del self._buffer[:consumed]
        assert not errors
        for request in requests:
            if request["get_battery_data"] and self.notify is not None:
                answer = {"msg_id": request["msg_id"], "battery_data": {"battery_pct": 55}}
                self.notify(bytearray(native.encode_response(answer, rr.DEVICE_LEFT)))

    async def pair(self, *args: Any, **kwargs: Any) -> None: ...
    async def unpair(self) -> None: ...
    async def read_gatt_char(self, *args: Any, **kwargs: Any) -> bytearray: return bytearray()
    async def read_gatt_descriptor(self, *args: Any, **kwargs: Any) -> bytearray: return bytearray()
    async def write_gatt_descriptor(self, *args: Any, **kwargs: Any) -> None: ...
    async def stop_notify(self, *args: Any, **kwargs: Any) -> None: ...


@pytest.fixture
def os_side() -> Any:
    OsClient.writes, OsClient.instances, OsClient.refuse = [], [], False
    yield OsClient


def backend() -> BleakBackend:
    return BleakBackend(scanner_backend=OsScanner, client_backend=OsClient)


def test_scan_reports_insoles_with_their_feet(os_side: Any) -> None:
    found = asyncio.run(backend().scan(0.01))
    assert {(a.address, a.foot, a.name, a.rssi) for a in found} == {
        (LEFT, "left", "Insole L", -60), (RIGHT, "right", "Insole R", -60), (OTHER, None, "Mug", -60)}


def test_requests_cross_bleak_split_to_the_mtu_and_losses_are_reported(os_side: Any) -> None:
    events: list[str] = []

    async def scenario() -> dict[str, Any]:
        client = InsoleClient(backend(), on_event=lambda foot, t, text: events.append(f"{foot} {text}"),
                              reconnect=False)
        await client.connect("left", LEFT)
        await client.connect("right", RIGHT)
        battery = await client.battery("left")
        OsClient.instances[0].lose_link()
        await client.close()  # closing the right link ourselves is not a loss
        return battery

    assert asyncio.run(scenario()) == {"batteryPct": 55}
    assert OsClient.writes and all(len(w) <= OsClient.mtu - 3 for w in OsClient.writes)
    assert events == ["left disconnected"]


def test_no_os_stack_says_what_to_do(os_side: Any, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(OsScanner, "unreachable", True)
    with pytest.raises(BleError, match=r"^cannot scan through the OS Bluetooth stack: \[Errno 2\] .*--transport"):
        asyncio.run(backend().scan(0.01))


def test_a_failed_connect_says_which_insole(os_side: Any) -> None:
    OsClient.refuse = True
    with pytest.raises(BleError, match=f"^{LEFT}: cannot connect: Device with address"):
        asyncio.run(backend().connect(LEFT, lambda: None))

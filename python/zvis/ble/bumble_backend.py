"""The BLE back end on bumble's host stack, reaching a controller through a
transport name (``usb:0``, ``serial:/dev/ttyACM0``, ``tcp-client:HOST:PORT``,
...), or through a ``Device`` a program already built (the tests' virtual
controllers).
"""
from __future__ import annotations

import asyncio
from typing import Any, Callable

import ra_rirave_div as rr

from zvis.ble.backend import WANTED_MTU, Advert, BleError, split_writes

try:
    from bumble.core import AdvertisingData, UUID
    from bumble.device import Connection, Device, Peer
    from bumble.hci import Address
except ImportError as error:  # pragma: no cover - a dependency of the kit, missing only when left out on purpose
    raise ImportError("the bumble back end needs the 'bumble' package: pip install bumble") from error

SERVICE = UUID(rr.INSOLE_SERVICE_UUID)
TX = UUID(rr.INSOLE_TX_UUID)
RX = UUID(rr.INSOLE_RX_UUID)
CONNECT_TIMEOUT_S = 10.0
CENTRAL_ADDRESS = "F0:F1:F2:F3:F4:F5"


def advert_of(advertisement: Any) -> Advert:
    data = advertisement.data
    names = data.get_all(AdvertisingData.COMPLETE_LOCAL_NAME) or data.get_all(AdvertisingData.SHORTENED_LOCAL_NAME)
    uuids: list[str] = []
    for kind in (AdvertisingData.COMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS,
                 AdvertisingData.INCOMPLETE_LIST_OF_128_BIT_SERVICE_CLASS_UUIDS):
        for group in data.get_all(kind):
            uuids += [str(u).lower() for u in group if str(u).lower() not in uuids]
    return Advert(
        address=str(advertisement.address),
        name=str(names[0]) if names else "",
        rssi=int(advertisement.rssi),
        manufacturer_data={int(c): bytes(p) for c, p in data.get_all(AdvertisingData.MANUFACTURER_SPECIFIC_DATA)},
        service_uuids=tuple(uuids),
    )


class BumbleLink:
    """One GATT connection to an insole. One owner; runs on the event loop."""

    def __init__(self, address: str, connection: Connection, peer: Peer, tx: Any, rx: Any) -> None:
        self.address = address
        self._connection = connection
        self._peer = peer
        self._tx = tx
        self._rx = rx
        self._subscribed = False
        self._closing = False

    @property
    def mtu(self) -> int:
        return int(self._connection.att_mtu)

    @property
    def connected(self) -> bool:
        return self._connection.handle in self._connection.device.connections

    async def subscribe(self, on_notification: Callable[[bytes], None]) -> None:
        if self._subscribed:  # a second subscription would deliver every notification twice
            raise BleError(f"{self.address}: already subscribed")
        await self._peer.subscribe(self._tx, on_notification)
        self._subscribed = True

    async def write(self, data: bytes) -> None:
        for part in split_writes(data, self.mtu):
            await self._rx.write_value(part, with_response=False)

    async def disconnect(self) -> None:
        self._closing = True
        if self.connected:
            try:
                await self._connection.disconnect()
            except Exception:  # already gone: nothing left to close
                pass


class BumbleBackend:
    """Scanning and connecting on one bumble ``Device``. One owner."""

    def __init__(self, device: Device, transport: Any = None) -> None:
        self.device = device
        self._transport = transport
        self._addresses: dict[str, Address] = {}
        # A controller takes one LE connection attempt at a time.
        self._connect_lock = asyncio.Lock()

    @classmethod
    async def open(cls, transport_name: str) -> BumbleBackend:
        from bumble.transport import open_transport

        try:
            transport = await open_transport(transport_name)
        except Exception as error:
            raise BleError(f"cannot open the BLE transport '{transport_name}': {error}") from error
        device = Device.with_hci("zvis", Address(CENTRAL_ADDRESS), transport.source, transport.sink)
        await device.power_on()
        return cls(device, transport)

    async def scan(self, seconds: float, on_advert: Callable[[Advert], None] | None = None) -> list[Advert]:
        found: dict[str, Advert] = {}

        def seen(advertisement: Any) -> None:
            advert = advert_of(advertisement)
            if rr.INSOLE_SERVICE_UUID not in advert.service_uuids and advert.foot is None:
                return
            self._addresses[advert.address] = advertisement.address
            earlier = found.get(advert.address)
            if earlier is not None and not advert.name and earlier.name:
                # The name often comes only in the scan response: keep it.
                advert = Advert(advert.address, earlier.name, advert.rssi, advert.manufacturer_data,
                                advert.service_uuids)
            found[advert.address] = advert
            if on_advert is not None:
                on_advert(advert)

        self.device.on(Device.EVENT_ADVERTISEMENT, seen)
        try:
            await self.device.start_scanning(filter_duplicates=False)
            await asyncio.sleep(seconds)
        finally:
            self.device.remove_listener(Device.EVENT_ADVERTISEMENT, seen)
            if self.device.is_scanning:
                await self.device.stop_scanning()
        return list(found.values())

    async def connect(self, address: str, on_disconnect: Callable[[], None]) -> BumbleLink:
        target: Any = self._addresses.get(address, address)
        async with self._connect_lock:
            try:
                connection = await self.device.connect(target, timeout=CONNECT_TIMEOUT_S)
            except Exception as error:
                raise BleError(f"{address}: cannot connect: {error}") from error
        try:
            peer = Peer(connection)
            await peer.request_mtu(WANTED_MTU)
            await peer.discover_services([SERVICE])
            services = peer.get_services_by_uuid(SERVICE)
            if not services:
                raise BleError(f"{address}: no insole service (is it an insole?)")
            await services[0].discover_characteristics()
            tx = services[0].get_characteristics_by_uuid(TX)
            rx = services[0].get_characteristics_by_uuid(RX)
            if not tx or not rx:
                raise BleError(f"{address}: the insole service lacks its TX or RX characteristic")
        except BaseException:
            await connection.disconnect()
            raise
        link = BumbleLink(address, connection, peer, tx[0], rx[0])

        def lost(*_: Any) -> None:
            if not link._closing:
                on_disconnect()

        connection.on(connection.EVENT_DISCONNECTION, lost)
        return link

    async def close(self) -> None:
        if self._transport is not None:
            await self._transport.close()
            self._transport = None

"""Insoles over Bluetooth Low Energy.

``open_backend("bleak")`` (the OS stack) or ``open_backend("usb:0")`` (any
bumble transport name) gives a back end; ``InsoleClient`` connects one or
both feet on it, asks them things, streams them into the sample parser and/or
a recording, and reconnects lost links. ``update_firmware`` runs the kit's
update engine over a connected insole; ``ble_chunks`` is the BLE source of
``zvis record``. ``zvis.ble.virtual`` runs virtual controllers for tests and
demos.
"""
from __future__ import annotations

from zvis.ble.backend import Advert, Backend, BleError, Link, open_backend
from zvis.ble.client import InsoleClient
from zvis.ble.scan import first_of_each, insoles
from zvis.ble.source import ble_chunks
from zvis.ble.update import Progress, update_firmware

__all__ = ["Advert", "Backend", "BleError", "InsoleClient", "Link", "Progress", "ble_chunks",
           "first_of_each", "insoles", "open_backend", "update_firmware"]

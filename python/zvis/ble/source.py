"""Insoles over BLE as a source of notifications for ``zvis record``.

The BLE side runs on its own thread with its own event loop; the recording
side iterates plain values on the caller's thread, so the writer keeps one
owner: ``Chunk`` per notification and ``zvis.recording.Event`` per link event
(connected, disconnected, reconnected), in the order they happened. Leaving
the iteration early (Ctrl-C, ``break``) stops the streams and closes the
links.
"""
from __future__ import annotations

import asyncio
import queue
import threading
import time
from typing import Callable, Iterator

from zvis.ble.backend import BLEAK, BleError
from zvis.ble.client import InsoleClient
from zvis.mock import Chunk
from zvis.recording import Event


_END = object()


def ble_chunks(transport: str = BLEAK, *, left: str | None = None, right: str | None = None,
               rate_hz: int = 50, seconds: float | None = None, scan_seconds: float = 5.0,
               log: Callable[[str], None] | None = None) -> Iterator[Chunk | Event]:
    """Yield every notification of the insoles as a ``Chunk`` (foot, host
    receive time, bytes), and the link events, for ``seconds`` of streaming
    (None: until the caller stops). With no address, the first left and the
    first right insole found are used; with one or two addresses, exactly
    those feet. ``log`` gets a few lines of progress for people."""
    feet = {foot: address for foot, address in (("left", left), ("right", right)) if address}
    wanted = list(feet) or ["left", "right"]
    items: queue.Queue[object] = queue.Queue()
    say = log or (lambda _text: None)
    loop_ready = threading.Event()
    control: dict[str, object] = {}

    async def stream() -> None:
        from zvis.ble.backend import open_backend
        from zvis.ble.scan import first_of_each

        stop = asyncio.Event()
        control["loop"], control["stop"] = asyncio.get_running_loop(), stop
        loop_ready.set()
        backend = await open_backend(transport)
        client = InsoleClient(backend, observers=[lambda f, t, d: items.put(Chunk(f, t, d))],
                              on_event=lambda f, t, text: items.put(Event(f, t, text)))
        try:
            missing = [foot for foot in wanted if foot not in feet]
            if missing:
                found = await first_of_each(backend, missing, scan_seconds)
                for foot in missing:
                    if foot not in found:
                        raise BleError(f"no {foot} insole found in {scan_seconds:g} s "
                                       f"(is it on and advertising? or name it with --{foot} ADDR)")
                    feet[foot] = found[foot].address
            for foot in wanted:
                await client.connect(foot, feet[foot])
                items.put(Event(foot, time.monotonic_ns(), f"connected {feet[foot]}"))
                info = await client.device_info(foot)
                say(f"{foot}: {feet[foot]} {info.get('modelName', '')} firmware {info.get('fwVersion', '?')}")
            for foot in wanted:
                await client.start_stream(foot, rate_hz)
            say(f"streaming at {rate_hz} Hz" + (f" for {seconds:g} s" if seconds is not None else ""))
            try:
                await asyncio.wait_for(stop.wait(), seconds)
            except asyncio.TimeoutError:
                pass
        finally:
            await client.close()
            await backend.close()

    def run() -> None:
        try:
            asyncio.run(stream())
        except BaseException as error:  # handed to the consumer, who raises it
            items.put(error)
        finally:
            loop_ready.set()
            items.put(_END)

    thread = threading.Thread(target=run, name="zvis-ble", daemon=True)
    thread.start()
    try:
        while True:
            item = items.get()
            if item is _END:
                return
            if isinstance(item, Chunk):
                yield item
            elif isinstance(item, Event):
                if not item.text.startswith("connected"):
                    say(f"{item.foot}: {item.text}")
                yield item
            elif isinstance(item, BaseException):
                raise item
    finally:
        loop_ready.wait()
        loop, stop = control.get("loop"), control.get("stop")
        if isinstance(loop, asyncio.AbstractEventLoop) and isinstance(stop, asyncio.Event):
            try:
                loop.call_soon_threadsafe(stop.set)
            except RuntimeError:  # the loop has ended already
                pass
        thread.join()


"""Recordings: the raw notifications of both feet with the host's receive
time, in an append-only file that survives the recorder being killed.

``RecordingWriter`` writes one; ``scan`` reads one back block by block as
per-foot columns of notification bytes (bounded memory for any file size);
``read`` turns a recording, or raw one-foot captures, into sample batches on
one time axis. The file layout is in docs/recording-format.md.
"""
from __future__ import annotations

import contextlib
import mmap
import os
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO, Iterable, Iterator, Union

import numpy as np

from zvis._core import native

if TYPE_CHECKING:
    import pandas

    from zvis.samples import SampleBatch, SampleParser

PathLike = Union[str, "os.PathLike[str]"]

FEET = ("left", "right")
NOTIFICATION = 1
EVENT = 2
BLOCK_SIZE = 4 << 20  # bytes read at a time: bounds memory whatever the file size
HEADER_PROBE = 1 << 16  # enough for any header (the source is at most 4 KiB)


class RecordingError(ValueError):
    """A file that cannot be read as a recording or capture."""


@dataclass(frozen=True)
class Header:
    """What a recording knows about itself: the format version, the Unix time
    (ns) and the host's monotonic time (ns) when it began, and its source."""

    version: int
    wall_clock_ns: int
    monotonic_ns: int
    source: str
    size: int  # bytes of the header in the file


@dataclass(frozen=True)
class Event:
    """Something that happened on a foot's link, or to the recording
    (``foot`` is ``""``): connects, disconnects, battery, ... ``origin`` is
    ``"host"`` for what the recorder wrote, ``"device"`` for a message the
    insole sent other than a sample (a device event, a battery or status
    report), whose ``text`` is the message as JSON; ``host_time_ns`` is -1
    when unknown (captures)."""

    foot: str
    host_time_ns: int
    text: str
    origin: str = "host"


class RecordingWriter:
    """Writes a recording. One owner; not thread-safe.

    Each record goes to the file in one write as soon as it is given, so a
    recorder killed at any moment leaves every earlier record readable and at
    most the last one torn (which readers pass over and report). ``flush``
    asks the OS to put the file on disk as well.
    """

    def __init__(self, path: PathLike, *, source: str = "") -> None:
        self._path = Path(path)
        header = native.recording_header(time.time_ns(), time.monotonic_ns(), source)
        self._fd: int | None = os.open(self._path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        self.records = 0
        self.bytes_written = 0
        self._write(header)

    @property
    def path(self) -> Path:
        return self._path

    @property
    def closed(self) -> bool:
        return self._fd is None

    def notification(self, foot: str, host_time_ns: int, data: bytes) -> None:
        """Appends the bytes of one notification of ``foot`` (``"left"`` or
        ``"right"``), received at ``host_time_ns`` (monotonic clock)."""
        self._write(native.recording_record(NOTIFICATION, foot, host_time_ns, data))
        self.records += 1

    def event(self, foot: str, host_time_ns: int, text: str) -> None:
        """Appends an event of ``foot`` (``""``: of the recording itself)."""
        self._write(native.recording_record(EVENT, foot, host_time_ns, text.encode()))
        self.records += 1

    def flush(self) -> None:
        if self._fd is not None:
            os.fsync(self._fd)

    def close(self) -> None:
        if self._fd is None:
            return
        fd, self._fd = self._fd, None
        try:
            os.fsync(fd)
        finally:
            os.close(fd)

    def __enter__(self) -> RecordingWriter:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _write(self, record: bytes) -> None:
        if self._fd is None:
            raise ValueError(f"the recording {self._path} is closed")
        view = memoryview(record)
        while view:  # a regular file takes all at once; a pipe or full disk may not
            written = os.write(self._fd, view)
            view = view[written:]
        self.bytes_written += len(record)


@dataclass
class FootChunks:
    """One foot's notifications in a block: chunk i is
    ``data[ends[i-1]:ends[i]]``, received at ``host_time_ns[i]``."""

    data: bytes
    ends: np.ndarray
    host_time_ns: np.ndarray

    def __len__(self) -> int:
        return len(self.ends)


@dataclass
class Block:
    left: FootChunks
    right: FootChunks
    events: list[Event]

    def foot(self, name: str) -> FootChunks:
        return self.left if name == "left" else self.right


@dataclass
class ScanStats:
    """How reading a file went: records read, damaged bytes passed over in
    the middle, and bytes of a torn last record (a recorder stopped mid-write)."""

    records: int = 0
    skipped_bytes: int = 0
    torn_tail_bytes: int = 0

    @property
    def complete(self) -> bool:
        return self.skipped_bytes == 0 and self.torn_tail_bytes == 0

    def as_dict(self) -> dict[str, Any]:
        return {"records": self.records, "skipped_bytes": self.skipped_bytes,
                "torn_tail_bytes": self.torn_tail_bytes, "complete": self.complete}


def read_header(f: BinaryIO, name: PathLike = "") -> Header | None:
    """The header at the start of ``f`` (left positioned after it), or None
    when ``f`` is not a recording (then left at its start): a raw capture."""
    probe = f.read(HEADER_PROBE)
    status, version, wall, mono, source, size = native.recording_parse_header(probe)
    if status == "not_recording":
        f.seek(0)
        return None
    if status == "truncated":
        raise RecordingError(f"{name}: the recording ends inside its header (nothing was recorded)")
    if status == "corrupt":
        raise RecordingError(f"{name}: the recording's header is damaged")
    if status == "unsupported_version":
        raise RecordingError(f"{name}: recording format version {version} is newer than this kit reads; "
                             "update the kit")
    f.seek(size)
    return Header(version, wall, mono, source, size)


def is_recording(path: PathLike) -> bool:
    with open(path, "rb") as f:
        return bool(native.recording_parse_header(f.read(8))[0] != "not_recording")


def _columns(data: bytes, ends: bytes, times: bytes) -> FootChunks:
    return FootChunks(data, np.frombuffer(ends, dtype=np.int64), np.frombuffer(times, dtype=np.int64))


def scan(f: BinaryIO, stats: ScanStats, *, block_size: int = BLOCK_SIZE) -> Iterator[Block]:
    """The records of ``f`` (positioned after the header), block by block.
    ``stats`` is updated as reading goes; at the end it holds the torn tail."""
    pending = b""
    while True:
        data = f.read(block_size)
        at_end = not data  # a last pass over what is left, knowing nothing follows
        buffer = pending + data if pending else data
        if not buffer:
            break
        end, block = _scan_buffer(buffer, 0, at_end, stats)
        pending = buffer[end:]
        if block is not None:
            yield block
        if at_end:
            break
    stats.torn_tail_bytes = len(pending)


def scan_whole(buffer: bytes | mmap.mmap, offset: int, stats: ScanStats) -> Block | None:
    """All records of ``buffer`` (a whole file) from ``offset`` on, as one
    block (None: there are none)."""
    end, block = _scan_buffer(buffer, offset, True, stats)
    stats.torn_tail_bytes = len(buffer) - end
    return block


def _scan_buffer(buffer: bytes | mmap.mmap, offset: int, at_end: bool, stats: ScanStats) -> tuple[int, Block | None]:
    end, skipped, records, ld, le, lt, rd, re, rt, events = native.recording_scan(buffer, offset, at_end)
    stats.records += records
    stats.skipped_bytes += skipped
    if not records:
        return end, None
    return end, Block(_columns(ld, le, lt), _columns(rd, re, rt), [Event(*e) for e in events])


@contextlib.contextmanager
def whole_file(f: BinaryIO) -> Iterator[bytes | mmap.mmap]:
    """All bytes of ``f`` at once: mapped where the file allows it, so that
    nothing is copied; read otherwise (an empty file cannot be mapped)."""
    try:
        mapped = mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ)
    except (OSError, ValueError):
        f.seek(0)
        yield f.read()
        return
    with mapped:
        yield mapped


# ---- read -------------------------------------------------------------------


@dataclass
class Recording:
    """Both feet of a recording or of captures, as sample batches on one time
    axis (``None`` for a foot that is not there), the events, and per-foot
    statistics (the parser's counters; ``"file"`` holds how reading went)."""

    left: SampleBatch | None
    right: SampleBatch | None
    events: list[Event] = field(default_factory=list)
    stats: dict[str, dict[str, Any]] = field(default_factory=dict)
    header: Header | None = None

    def foot(self, name: str) -> SampleBatch | None:
        return self.left if name == "left" else self.right

    def to_pandas(self) -> pandas.DataFrame:
        """One row per sample of both feet, in ``time_s`` order, with the
        columns ``zvis export`` writes."""
        from zvis.export import samples_frame

        return samples_frame(self)


def new_parser(foot: str, origin_ns: int = 0) -> SampleParser:
    from zvis.samples import SampleParser

    return SampleParser(foot, origin_ns=origin_ns)


# The longest frame: an unfinished one is never longer.
MAX_FRAME = 1 << 15
CAPTURE_CHUNK = 1 << 14


class FootReader:
    """One foot's notifications as sample batches, and the foot's messages
    that are not samples (device events, battery and status reports) as
    events, so nothing the insole sent is lost. One owner.

    The sample parser only counts other messages; in the rare block where the
    count grows, that block is decoded again to JSON, starting with the
    unfinished frame carried over from before it.
    """

    def __init__(self, foot: str, origin_ns: int = 0) -> None:
        self.foot = foot
        self.parser = new_parser(foot, origin_ns)
        self._others = 0
        self._tail = b""  # the stream's last bytes, for a frame that spans blocks

    def push_chunks(self, data: bytes | mmap.mmap, ends: np.ndarray,
                    host_time_ns: np.ndarray) -> tuple[SampleBatch, list[Event]]:
        carry = int(self.parser.stats()["buffered_bytes"] or 0)
        batch = self.parser.push_chunks(data, ends, host_time_ns)
        others = int(self.parser.stats()["other_messages"] or 0)
        events: list[Event] = []
        if others != self._others:
            self._others = others
            events = self._device_messages(self._tail[len(self._tail) - carry:] if carry else b"",
                                           data, ends, host_time_ns)
        self._tail = (self._tail + data[-MAX_FRAME:])[-MAX_FRAME:]
        return batch, events

    def push(self, data: bytes | mmap.mmap) -> tuple[SampleBatch, list[Event]]:
        """A piece of a capture (no host time)."""
        # Given as chunks of CAPTURE_CHUNK bytes: the parser moves its
        # samples into the batch after each, so its scratch stays in cache.
        ends = np.append(np.arange(CAPTURE_CHUNK, len(data), CAPTURE_CHUNK, dtype=np.int64), len(data))
        return self.push_chunks(data, ends, np.full(len(ends), -1, dtype=np.int64))

    def _device_messages(self, carry: bytes, data: bytes | mmap.mmap, ends: np.ndarray,
                         host_time_ns: np.ndarray) -> list[Event]:
        import json

        import ra_rirave_div

        stream = ra_rirave_div.StreamParser()
        stream.push(carry)  # the start of a frame: completes nothing yet
        events = []
        start = 0
        for end, host in zip(ends.tolist(), host_time_ns.tolist()):
            for text in stream.push(data[start:end]):
                if "sensorData" not in json.loads(text):
                    events.append(Event(self.foot, host if host >= 0 else -1, text, "device"))
            start = end
        return events


def iter_recording(f: BinaryIO, header: Header, stats: ScanStats, readers: dict[str, FootReader], *,
                   block_size: int = BLOCK_SIZE) -> Iterator[tuple[dict[str, SampleBatch], list[Event]]]:
    """Each block of a recording as sample batches per foot (a foot without
    notifications in the block is left out) and its events (recorded ones,
    then the feet's other messages). ``readers`` (the caller's, for their
    statistics afterwards) gets a reader for each foot met, with the
    recording's start as the origin of ``time_s``."""
    yield from recording_batches(scan(f, stats, block_size=block_size), header, readers)


def recording_batches(blocks: Iterable[Block], header: Header, readers: dict[str, FootReader]
                      ) -> Iterator[tuple[dict[str, SampleBatch], list[Event]]]:
    """iter_recording of blocks already scanned."""
    for block in blocks:
        batches: dict[str, SampleBatch] = {}
        events = list(block.events)
        for name in FEET:
            chunks = block.foot(name)
            if len(chunks):
                reader = readers.get(name)
                if reader is None:
                    reader = readers[name] = FootReader(name, header.monotonic_ns)
                batches[name], device = reader.push_chunks(chunks.data, chunks.ends, chunks.host_time_ns)
                events += device
        yield batches, events


def iter_capture(f: BinaryIO, reader: FootReader, *,
                 block_size: int = BLOCK_SIZE) -> Iterator[tuple[SampleBatch, list[Event]]]:
    """A raw capture (one foot's notification bytes, no host time) as sample
    batches and the foot's other messages, block by block."""
    while True:
        data = f.read(block_size)
        if not data:
            break
        yield reader.push(data)


def _concat(batches: list[SampleBatch], parser: SampleParser) -> SampleBatch:
    from zvis.samples import SampleBatch

    return SampleBatch.concat(batches) if batches else parser.push(b"")


def read(path: PathLike | None = None, *, left: PathLike | None = None,
         right: PathLike | None = None) -> Recording:
    """Reads a recording (``path``), or raw captures of one foot each
    (``left``, ``right``), into sample batches on one time axis.

    A recording cut short (a recorder killed mid-write) reads back up to its
    last whole record; ``stats["file"]`` says how much was passed over.
    """
    if path is not None and (left is not None or right is not None):
        raise ValueError("give a recording, or captures as left=/right=, not both")
    if path is None and left is None and right is None:
        raise ValueError("nothing to read: give a recording, or captures as left=/right=")
    if path is not None:
        return _read_recording(path)
    feet: dict[str, SampleBatch] = {}
    stats: dict[str, dict[str, Any]] = {}
    events: list[Event] = []
    for name, capture in (("left", left), ("right", right)):
        if capture is None:
            continue
        with open(capture, "rb") as f:
            if read_header(f, capture) is not None:
                raise RecordingError(f"{capture} is a recording, not a capture: read it as zvis.read({str(capture)!r})")
            reader = FootReader(name)
            # In one piece: one batch, with no concatenation that would
            # copy every sample a second time.
            with whole_file(f) as data:
                feet[name], device = reader.push(data)
            events += device
            stats[name] = reader.parser.stats()
    return Recording(feet.get("left"), feet.get("right"), events, stats, None)


def _read_recording(path: PathLike) -> Recording:
    with open(path, "rb") as f:
        header = read_header(f, path)
        if header is None:
            raise RecordingError(f"{path} is a raw capture of one foot, not a recording: "
                                 f"read it as zvis.read(left={str(path)!r}) or right=")
        scan_stats = ScanStats()
        readers: dict[str, FootReader] = {}
        batches: dict[str, list[SampleBatch]] = {name: [] for name in FEET}
        events: list[Event] = []
        # In one piece, as a capture is.
        with whole_file(f) as data:
            block = scan_whole(data, header.size, scan_stats)
        for feet_, block_events in recording_batches([block] if block is not None else [], header, readers):
            for name, batch in feet_.items():
                batches[name].append(batch)
            events += block_events
    events.sort(key=lambda e: e.host_time_ns)  # recorded and device events of a block come apart
    feet = {name: _concat(batches[name], readers[name].parser) for name in readers}
    stats = {name: readers[name].parser.stats() for name in readers}
    stats["file"] = scan_stats.as_dict()
    return Recording(feet.get("left"), feet.get("right"), events, stats, header)

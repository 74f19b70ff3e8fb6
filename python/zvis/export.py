"""``zvis export``: samples of both feet as one table (CSV or Parquet), on one
time axis, plus a second table of battery readings and events.

Inputs are read block by block and the two feet merged by ``time_s`` as they
go, so memory stays bounded whatever the size of the input. CSV needs only
numpy; Parquet needs pyarrow (the ``parquet`` extra).
"""
from __future__ import annotations

import argparse
import json
import os
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any, BinaryIO, Callable, Iterator, Optional, Protocol, Sequence

import numpy as np

from zvis.recording import (FEET, Event, FootReader, Header, PathLike, Recording, RecordingError, ScanStats,
                            iter_capture, iter_recording, read_header)

if TYPE_CHECKING:
    import pandas

    from zvis.samples import SampleBatch, SampleParser

# A field: its values (one column, or N x k for k columns), and where they
# are absent (same shape; None: never). Tables keep list fields (pressure,
# shear, IMU) whole, so merging moves a few arrays rather than dozens of
# columns; writers split them into columns.
Field = tuple[np.ndarray, Optional[np.ndarray]]
Table = dict[str, Field]

# Bytes of input read at a time: what a block holds in flight (its bytes,
# samples, merged and transposed columns) is some 10x this. Half a megabyte
# keeps an export to Parquet some 7 MB smaller than 1 MB blocks did, for a
# few per cent more CPU time.
BLOCK_SIZE = 1 << 19

# Samples still to come may lie this far before the newest host time read:
# the delivery delay of a notification, bursts included, stays well below it.
MERGE_MARGIN_S = 30.0

AXES = "xyz"
FOOT_NAMES = (*FEET, "")  # foot codes; 2 (events only) is the recording itself
EVENT_KINDS = ("battery", "event", "device")

# The columns of each field of the samples table, in order: the names of
# SampleBatch.to_pandas.
SAMPLE_FIELDS: dict[str, list[str]] = {
    "foot": ["foot"], "seq": ["seq"], "device_time_ms": ["device_time_ms"], "host_time_ns": ["host_time_ns"],
    "time_s": ["time_s"], "gap": ["gap"],
    "pressure": [f"p{i}" for i in range(48)],
    "shear_x": [f"shear_x{i}" for i in range(3)],
    "shear_y": [f"shear_y{i}" for i in range(3)],
    "acc": [f"acc_{a}_mg" for a in AXES],
    "gyro": [f"gyro_{a}_dps" for a in AXES],
}
EVENT_FIELDS: dict[str, list[str]] = {name: [name] for name in (
    "foot", "host_time_ns", "time_s", "kind", "text", "battery_pct", "battery_voltage_mv", "battery_status")}
SAMPLE_NAMES = [c for names in SAMPLE_FIELDS.values() for c in names]
# Fields whose int8 values are codes of these names.
CODES = {"foot": FOOT_NAMES, "kind": EVENT_KINDS}


def _list_field(values: np.ndarray, count: np.ndarray) -> Field:
    # Nearly every message carries all values: then no mask to merge and write.
    if not len(count) or int(count.min()) >= values.shape[1]:
        return values, None
    return values, count[:, None] <= np.arange(values.shape[1])


def sample_table(batch: SampleBatch) -> Table:
    """A batch as the samples table. Values a message did not carry are
    absent, never 0 (IMU values: NaN)."""
    return {
        "foot": (np.full(len(batch), FEET.index(batch.foot), dtype=np.int8), None),
        "seq": (batch.seq, None),
        "device_time_ms": (batch.device_time_ms, None),
        "host_time_ns": (batch.host_time_ns, batch.host_time_ns < 0),
        "time_s": (batch.time_s, None),
        "gap": (batch.gap, None),
        "pressure": _list_field(batch.pressure, batch.pressure_count),
        "shear_x": _list_field(batch.shear_x, batch.shear_x_count),
        "shear_y": _list_field(batch.shear_y, batch.shear_y_count),
        "acc": (batch.acc, None),
        "gyro": (batch.gyro, None),
    }


def battery_table(batch: SampleBatch) -> Table:
    """The battery readings of a batch, as rows of the events table."""
    rows_ = np.flatnonzero(batch.has_battery)
    n = len(rows_)
    host = batch.host_time_ns[rows_]
    return {
        "foot": (np.full(n, FEET.index(batch.foot), dtype=np.int8), None),
        "host_time_ns": (host, host < 0),
        "time_s": (batch.time_s[rows_], None),
        "kind": (np.zeros(n, dtype=np.int8), None),
        "text": (np.full(n, "", dtype=object), np.ones(n, dtype=bool)),
        "battery_pct": (batch.battery_pct[rows_].astype(np.int64), None),
        "battery_voltage_mv": (batch.battery_voltage_mv[rows_].astype(np.int64), None),
        "battery_status": (batch.battery_status[rows_].astype(np.int64), None),
    }


def events_table(events: Sequence[Event], origin_ns: int) -> Table:
    """Events as rows of the events table: recorded ones (kind ``event``)
    and the insole's other messages (kind ``device``, the message as JSON;
    a battery report also fills the battery level columns). ``time_s`` is the
    host time on the samples' axis (absent without host time)."""
    n = len(events)
    host = np.array([e.host_time_ns for e in events], dtype=np.int64)
    no_host = host < 0
    time_s = (host - origin_ns) / 1e9
    time_s[no_host] = np.nan
    battery = np.zeros((n, 3), dtype=np.int64)
    absent = np.ones((n, 3), dtype=bool)
    for i, e in enumerate(events):
        if e.origin == "device" and "batteryData" in e.text:
            report = json.loads(e.text).get("batteryData", {})
            # JSON leaves out zero values; the status comes by name, which
            # stays in the text (the column holds the numbers of samples).
            status = report.get("status", 0)
            battery[i] = [report.get("batteryPct", 0), report.get("voltageMv", 0),
                          status if isinstance(status, int) else 0]
            absent[i] = [False, False, not isinstance(status, int)]
    return {
        "foot": (np.array([FOOT_NAMES.index(e.foot) for e in events], dtype=np.int8), None),
        "host_time_ns": (host, no_host),
        "time_s": (time_s, None),
        "kind": (np.array([EVENT_KINDS.index("device" if e.origin == "device" else "event") for e in events],
                          dtype=np.int8), None),
        "text": (np.array([e.text for e in events], dtype=object), None),
        "battery_pct": (battery[:, 0], absent[:, 0]),
        "battery_voltage_mv": (battery[:, 1], absent[:, 1]),
        "battery_status": (battery[:, 2], absent[:, 2]),
    }


def rows(table: Table) -> int:
    return len(table["time_s"][0])


def gather(tables: Sequence[Table], order: np.ndarray | None = None) -> Table:
    """The rows of ``tables`` one after another, or (``order``, a
    permutation of that sequence) in that order. Each row is moved once:
    placed straight where it goes rather than concatenated, then taken."""
    if order is None:
        if len(tables) == 1:
            return tables[0]
        return {name: (np.concatenate([t[name][0] for t in tables]), _absent_of(tables, name, None))
                for name in tables[0]}
    n = len(order)
    at = np.empty(n, dtype=np.intp)  # where each row goes
    at[order] = np.arange(n)
    out: Table = {}
    for name in tables[0]:
        parts = [t[name][0] for t in tables]
        values = np.empty((n, *parts[0].shape[1:]), dtype=np.result_type(*parts))
        _place(values, parts, at)
        out[name] = (values, _absent_of(tables, name, at))
    return out


def _place(out: np.ndarray, parts: Sequence[np.ndarray], at: np.ndarray) -> None:
    start = 0
    for part in parts:
        out[at[start:start + len(part)]] = part
        start += len(part)


def _absent_of(tables: Sequence[Table], name: str, at: np.ndarray | None) -> np.ndarray | None:
    masks = [t[name][1] for t in tables]
    if all(m is None for m in masks):
        return None
    parts = [m if m is not None else np.zeros(t[name][0].shape, dtype=bool) for m, t in zip(masks, tables)]
    if at is None:
        return np.concatenate(parts)
    out = np.empty((len(at), *parts[0].shape[1:]), dtype=bool)
    _place(out, parts, at)
    return out


def _split(table: Table, early: np.ndarray) -> tuple[Table, Table]:
    """The rows of a table where ``early`` holds, and the others. A foot's
    time_s never goes back, so the early rows are nearly always the first
    ones: then both parts are views."""
    k = int(np.count_nonzero(early))
    if early[:k].all():
        return _rows_at(table, slice(None, k)), _rows_at(table, slice(k, None))
    return _rows_at(table, np.flatnonzero(early)), _rows_at(table, np.flatnonzero(~early))


def _rows_at(table: Table, at: slice | np.ndarray) -> Table:
    """The rows ``at`` selects, in every field and its mask."""
    return {name: (v[at], None if m is None else m[at]) for name, (v, m) in table.items()}


def in_time_order(tables: Sequence[Table]) -> Table:
    """The rows of several tables merged by ``time_s``; ties keep the order
    of ``tables`` (left before right)."""
    times = np.concatenate([t["time_s"][0] for t in tables])
    if len(tables) == 1 and not np.any(times[1:] < times[:-1]):
        return tables[0]  # one foot's battery readings: in order already, no copy
    if np.all(times[1:] >= times[:-1]):
        return gather(tables)  # in order and without NaN, which a sort puts last
    return gather(tables, np.argsort(times, kind="stable"))


@dataclass
class Merger:
    """Holds back each foot's rows until no row of the other foot can come
    before them, then hands both out in ``time_s`` order. One owner."""

    pending: dict[str, list[Table]] = field(default_factory=lambda: {f: [] for f in FEET})

    def add(self, foot: str, table: Table) -> None:
        if rows(table):
            self.pending[foot].append(table)

    def take_until(self, watermark: float) -> Table | None:
        """The rows with ``time_s`` below ``watermark`` (all: ``inf``)."""
        # The ready rows of all pending tables, left's before right's, are
        # merged by time (stable: left first on ties); the rest is kept.
        ready: list[Table] = []
        for foot in FEET:
            kept = []
            for table in self.pending[foot]:
                early = table["time_s"][0] < watermark
                if early.all():
                    ready.append(table)
                elif not early.any():
                    kept.append(table)
                else:
                    now, later = _split(table, early)
                    ready.append(now)
                    kept.append(later)
            self.pending[foot] = kept
        return in_time_order(ready) if ready else None


# ---- sources: blocks of samples of both feet ---------------------------------


@dataclass
class ExportBlock:
    samples: Table | None  # both feet, in time order
    events: Table | None


@dataclass
class Input:
    """What an export reads, and how it went (filled as it goes)."""

    readers: dict[str, FootReader] = field(default_factory=dict)
    scan: ScanStats | None = None
    bytes_total: int = 0
    bytes_read: Callable[[], int] = lambda: 0


def _sample_blocks(blocks: Iterator[tuple[dict[str, SampleBatch], list[Event]]], merger: Merger,
                   watermark: Callable[[], float], origin_ns: int) -> Iterator[ExportBlock]:
    """Each block's samples as far as the merge lets them out, and its
    battery readings and events in time order."""
    for feet, events in blocks:
        others = [events_table(events, origin_ns)] if events else []
        for foot, batch in feet.items():
            merger.add(foot, sample_table(batch))
            b = battery_table(batch)
            if rows(b):
                others.append(b)
        yield ExportBlock(merger.take_until(watermark()), in_time_order(others) if others else None)
    yield ExportBlock(merger.take_until(np.inf), None)


def recording_blocks(f: BinaryIO, header: Header, source: Input, block_size: int,
                     margin_s: float = MERGE_MARGIN_S) -> Iterator[ExportBlock]:
    source.scan = ScanStats()
    # The newest time_s seen, the merge key itself (a foot's time_s never
    # goes back): rows more than the margin older are out of reach of the
    # other foot's late notifications.
    newest = [-np.inf]

    def blocks() -> Iterator[tuple[dict[str, SampleBatch], list[Event]]]:
        assert source.scan is not None
        for feet, events in iter_recording(f, header, source.scan, source.readers, block_size=block_size):
            for batch in feet.values():
                if len(batch):
                    newest[0] = max(newest[0], float(batch.time_s[-1]))
            yield feet, events

    yield from _sample_blocks(blocks(), Merger(), lambda: newest[0] - margin_s, header.monotonic_ns)


def capture_blocks(files: dict[str, BinaryIO], source: Input, block_size: int) -> Iterator[ExportBlock]:
    """Captures carry no host time: each foot's time_s counts from its first
    sample. The foot that is behind is read next, so both advance together."""
    streams = {}
    for foot, f in files.items():
        reader = source.readers[foot] = FootReader(foot)
        streams[foot] = iter_capture(f, reader, block_size=block_size)
    newest = {foot: -np.inf for foot in files}

    def blocks() -> Iterator[tuple[dict[str, SampleBatch], list[Event]]]:
        while streams:
            foot = min(streams, key=lambda name: newest[name])
            item = next(streams[foot], None)
            if item is None:
                del streams[foot]
                newest[foot] = np.inf  # holds nothing back any more
                continue
            batch, events = item
            if len(batch):
                newest[foot] = float(batch.time_s[-1])
            yield {foot: batch}, events

    yield from _sample_blocks(blocks(), Merger(), lambda: min(newest.values()), 0)


# ---- writers -----------------------------------------------------------------


def columns(table: Table, fields: dict[str, list[str]]) -> Iterator[tuple[str, str, np.ndarray, np.ndarray | None]]:
    """Each column of a table: (field, column name, values, absent)."""
    for name, names in fields.items():
        values, absent = table[name]
        if values.ndim == 1:
            yield name, names[0], values, absent
            continue
        # One transposing copy makes every column contiguous, where slicing
        # each column out of the rows would copy them one strided pass each.
        values = np.ascontiguousarray(values.T)
        absent = None if absent is None else np.ascontiguousarray(absent.T)
        for i, column in enumerate(names):
            yield name, column, values[i], None if absent is None else absent[i]


class Writer(Protocol):
    def write(self, table: Table) -> None: ...
    def close(self) -> None: ...


class CsvWriter:
    """A CSV file: a header line, then rows; absent values are empty cells.
    Floats are written so they read back exactly. One owner.

    A block is formatted by numpy, not row by row: each column becomes a
    matrix of its cells' bytes (zero-padded to the widest), separators are
    columns of their own, and the non-zero bytes of all of them side by side,
    row after row, are the block's text."""

    def __init__(self, path: Path, fields: dict[str, list[str]]) -> None:
        self._f: BinaryIO = open(path, "wb")
        self._fields = fields
        self._f.write((",".join(c for names in fields.values() for c in names) + "\n").encode())

    def write(self, table: Table) -> None:
        n = rows(table)
        if not n:
            return
        parts: list[np.ndarray] = []
        for name, _, values, absent in columns(table, self._fields):
            if parts:
                parts.append(np.full((n, 1), ord(","), dtype=np.uint8))
            cells = self._cells(name, values, absent)
            parts.append(cells.view(np.uint8).reshape(n, cells.dtype.itemsize))
        parts.append(np.full((n, 1), ord("\n"), dtype=np.uint8))
        text = np.hstack(parts)
        self._f.write(text[text != 0].tobytes())

    @staticmethod
    def _cells(name: str, values: np.ndarray, absent: np.ndarray | None) -> np.ndarray:
        """The cells of a column as bytes ("S" dtype: NUL-padded, which no
        cell holds)."""
        if name in CODES:
            return np.array([c.encode() for c in CODES[name]], dtype="S")[values]
        if values.dtype == object:
            present = np.ones(len(values), dtype=bool) if absent is None else ~absent
            # Battery readings carry no text: only the other rows are formatted.
            given = np.array([_csv_text(v).encode() for v in values[present]], dtype="S")
            text = np.zeros(len(values), dtype=given.dtype if len(given) else "S1")
            text[present] = given
        elif values.dtype.kind == "f":
            # Like str(), numpy writes the shortest text that reads back as
            # the same value; NaN (absent) is an empty cell.
            text = values.astype("S")
            text[np.isnan(values)] = b""
        else:
            text = values.astype("S")
        if absent is not None and absent.any():
            text[absent] = b""
        if text.dtype.itemsize == 0:  # every cell empty
            text = text.astype("S1")
        return text

    def close(self) -> None:
        self._f.close()


def _csv_text(v: str) -> str:
    if any(c in v for c in ',"\n\r'):
        return '"' + v.replace('"', '""') + '"'
    return v


# Rows per Parquet row group. The writer holds each row group's metadata
# (some 60 KB for the samples' 66 columns, with or without statistics)
# until the file closes, about 1 MB per 100 MB of recording: larger groups
# slow that growth, while the rows of the group being filled (some 10 MB
# here) are held in memory.
ROW_GROUP_ROWS = 1 << 15


# Columns whose min/max per row group are worth their cost: readers skip row
# groups by time with them. Statistics of all 66 columns cost writing time.
STATISTICS_COLUMNS = ("time_s", "host_time_ns")


def writer_options(schema: Any, pa: Any) -> dict[str, Any]:
    """How columns are encoded. Sensor values change little from sample to
    sample: delta encoding of integers is both faster to write and smaller
    than a dictionary of values (which also falls back to plain values when
    a row group holds too many distinct ones). Codes keep their dictionary."""
    coded = [f.name for f in schema if pa.types.is_dictionary(f.type)]
    integers = [f.name for f in schema if pa.types.is_integer(f.type)]
    return {
        "use_dictionary": coded,
        "column_encoding": {name: "DELTA_BINARY_PACKED" for name in integers},
        "write_statistics": [name for name in STATISTICS_COLUMNS if name in schema.names],
        "compression": "snappy",
    }


def _malloc_trim() -> Callable[[], None]:
    try:
        import ctypes

        trim = ctypes.CDLL(None).malloc_trim
    except (OSError, AttributeError):  # not glibc: its allocator returns memory itself, or cannot be asked
        return lambda: None
    trim.argtypes = [ctypes.c_size_t]
    trim.restype = ctypes.c_int

    def release() -> None:
        trim(0)

    return release


# Each row group frees some ten MB of arrays of many sizes; glibc keeps the
# holes they leave in its heap, which then grows with the input (some 3 MB
# per 100 MB read). Handing them back keeps it flat. Every fourth row group
# is enough: each hand-back costs the next groups fresh pages, and trimming
# after every group took some 10 % of an export's CPU time for 4 MB less.
release_freed_memory = _malloc_trim()
TRIM_EVERY_GROUPS = 4


class ParquetWriter:
    """A Parquet file, in row groups of ``ROW_GROUP_ROWS``. Needs pyarrow.
    One owner."""

    def __init__(self, path: Path, fields: dict[str, list[str]]) -> None:
        self._pa, self._pq = _pyarrow()
        self._path = path
        self._fields = fields
        self._names = [c for names in fields.values() for c in names]
        self._writer: Any = None
        self._batches: list[Any] = []
        self._rows = 0
        self._flushes = 0  # that wrote whole row groups

    def write(self, table: Table) -> None:
        if not rows(table):
            return
        arrays = [self._array(name, values, absent) for name, _, values, absent in columns(table, self._fields)]
        batch = self._pa.RecordBatch.from_arrays(arrays, names=self._names)
        self._batches.append(batch)
        self._rows += batch.num_rows
        if self._rows >= ROW_GROUP_ROWS:
            self._flush(whole_groups_only=True)

    def _flush(self, whole_groups_only: bool = False) -> None:
        """Writes the rows held as row groups of ``ROW_GROUP_ROWS`` (the last
        one shorter), keeping back a last part-filled one if asked: a group's
        size never depends on how the input came in blocks."""
        if not self._batches:
            return
        if self._writer is None:
            self._writer = self._pq.ParquetWriter(str(self._path), self._batches[0].schema,
                                                  **writer_options(self._batches[0].schema, self._pa))
        table = self._pa.Table.from_batches(self._batches)
        whole = table.num_rows - table.num_rows % ROW_GROUP_ROWS if whole_groups_only else table.num_rows
        if whole:
            self._writer.write_table(table.slice(0, whole), row_group_size=ROW_GROUP_ROWS)
        rest = table.slice(whole)
        self._batches = rest.to_batches() if rest.num_rows else []
        self._rows = rest.num_rows
        if whole:
            del table
            self._flushes += 1
            if self._flushes % TRIM_EVERY_GROUPS == 0:
                release_freed_memory()

    # Arrays are made from their buffers: pa.array() on numpy values would
    # import pandas (some 40 MB) just to check the values are not its types.
    def _array(self, name: str, values: np.ndarray, absent: np.ndarray | None) -> Any:
        if name in CODES:
            return self._pa.DictionaryArray.from_arrays(self._numbers(values, None),
                                                        self._strings(np.array(CODES[name], dtype=object), None))
        if values.dtype == object:
            return self._strings(values, absent)
        if values.dtype.kind == "f":
            absent = np.isnan(values)  # absent floats (NaN in the batch) are nulls in the file
        return self._numbers(values, absent)

    def _validity(self, absent: np.ndarray | None) -> tuple[Any, int]:
        nulls = 0 if absent is None else int(np.count_nonzero(absent))
        if not nulls:
            return None, 0
        assert absent is not None
        return self._pa.py_buffer(np.packbits(~absent, bitorder="little")), nulls

    def _numbers(self, values: np.ndarray, absent: np.ndarray | None) -> Any:
        pa = self._pa
        values = np.ascontiguousarray(values)
        validity, nulls = self._validity(absent)
        return pa.Array.from_buffers(pa.from_numpy_dtype(values.dtype), len(values),
                                     [validity, pa.py_buffer(values)], null_count=nulls)

    def _strings(self, texts: np.ndarray, absent: np.ndarray | None) -> Any:
        pa = self._pa
        present = np.ones(len(texts), dtype=bool) if absent is None else ~absent
        data = [t.encode() for t in texts[present]]
        lengths = np.zeros(len(texts), dtype=np.int32)
        lengths[present] = [len(d) for d in data]
        offsets = np.zeros(len(texts) + 1, dtype=np.int32)
        np.cumsum(lengths, out=offsets[1:])
        validity, nulls = self._validity(absent)
        return pa.Array.from_buffers(pa.string(), len(texts), [validity, pa.py_buffer(offsets),
                                                               pa.py_buffer(b"".join(data))], null_count=nulls)

    def close(self) -> None:
        try:
            self._flush()
        finally:
            if self._writer is not None:
                self._writer.close()


def _pyarrow() -> tuple[Any, Any]:
    try:
        import pyarrow as pa
        import pyarrow.parquet as pq
    except ImportError as e:
        raise ImportError("Parquet output needs pyarrow: pip install 'ra_rirave_div[parquet]' (or pip install pyarrow)"
                          ) from e
    return pa, pq


def events_path(out: Path) -> Path:
    """Where the second table goes: OUT.events.csv beside OUT.csv."""
    return out.with_name(f"{out.stem}.events{out.suffix}")


WRITERS: dict[str, Callable[[Path, dict[str, list[str]]], Writer]] = {".csv": CsvWriter, ".parquet": ParquetWriter}


# ---- export ------------------------------------------------------------------


@dataclass
class ExportResult:
    samples: int = 0
    events: int = 0
    stats: dict[str, dict[str, Any]] = field(default_factory=dict)


def export(out: PathLike, recording: PathLike | None = None, *, left: PathLike | None = None,
           right: PathLike | None = None, block_size: int = BLOCK_SIZE, merge_margin_s: float = MERGE_MARGIN_S,
           progress: Callable[[int, int], None] | None = None) -> ExportResult:
    """Writes the samples of a recording (or of captures) to ``out`` (``.csv``
    or ``.parquet``) and the battery readings and events beside it
    (``events_path(out)``). ``merge_margin_s``: how far before the newest
    host time read a sample may still arrive (held back until then).
    ``progress(done_bytes, total_bytes)`` is called after each block."""
    out = Path(out)
    make = WRITERS.get(out.suffix.lower())
    if make is None:
        raise ValueError(f"{out}: the output must end in .csv or .parquet")
    if recording is not None and (left is not None or right is not None):
        raise ValueError("give a recording, or captures as --left/--right, not both")
    if recording is None and left is None and right is None:
        raise ValueError("nothing to export: give a recording, or captures as --left/--right")
    inputs: dict[str, PathLike] = ({"": recording} if recording is not None else
                                   {k: v for k, v in (("left", left), ("right", right)) if v is not None})
    files: dict[str, BinaryIO] = {}
    try:
        for name, p in inputs.items():
            files[name] = open(p, "rb")
        source = Input(bytes_total=sum(Path(p).stat().st_size for p in inputs.values()))
        source.bytes_read = lambda: sum(f.tell() for f in files.values())
        if recording is not None:
            header = read_header(files[""], recording)
            if header is None:
                raise RecordingError(f"{recording} is a raw capture of one foot, not a recording: "
                                     "export it with --left or --right")
            blocks = recording_blocks(files[""], header, source, block_size, merge_margin_s)
        else:
            for name, f in files.items():
                if read_header(f, inputs[name]) is not None:
                    raise RecordingError(f"{inputs[name]} is a recording, not a capture: give it without --{name}")
            blocks = capture_blocks(files, source, block_size)
        result = ExportResult()
        samples_writer = make(out, SAMPLE_FIELDS)
        events_writer = make(events_path(out), EVENT_FIELDS)
        try:
            for block in blocks:
                if block.samples is not None:
                    samples_writer.write(block.samples)
                    result.samples += rows(block.samples)
                if block.events is not None:
                    events_writer.write(block.events)
                    result.events += rows(block.events)
                if progress is not None:
                    progress(source.bytes_read(), source.bytes_total)
        finally:
            samples_writer.close()
            events_writer.close()
    finally:
        for f in files.values():
            f.close()
    result.stats = {foot: dict(r.parser.stats()) for foot, r in source.readers.items()}
    if source.scan is not None:
        result.stats["file"] = source.scan.as_dict()
    return result


def samples_frame(recording: Recording) -> pandas.DataFrame:
    """A recording's samples of both feet as one DataFrame in ``time_s``
    order, with the columns of the exported table."""
    try:
        import pandas as pd
    except ImportError as e:
        raise ImportError("Recording.to_pandas needs pandas: pip install 'ra_rirave_div[pandas]' "
                          "(or pip install pandas)") from e
    tables = [sample_table(b) for b in (recording.left, recording.right) if b is not None]
    out: dict[str, Any] = {}
    if not tables:
        return pd.DataFrame({name: [] for name in SAMPLE_NAMES})
    for name, column, values, absent in columns(in_time_order(tables), SAMPLE_FIELDS):
        if name == "foot":
            out[column] = pd.Categorical.from_codes(values, categories=list(FEET))
        elif absent is not None:
            out[column] = pd.arrays.IntegerArray(np.ascontiguousarray(values), np.ascontiguousarray(absent))
        else:
            out[column] = values
    return pd.DataFrame(out)


# ---- command -----------------------------------------------------------------


def parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="zvis export", description=(
        "Write the samples of both feet as one table on one time axis (OUT.csv or OUT.parquet), "
        "and battery readings and events as a second table beside it (OUT.events.csv / .parquet)."))
    p.add_argument("recording", nargs="?", metavar="RECORDING", help="a recording made by 'zvis record'")
    p.add_argument("--left", metavar="FILE", help="a raw capture of the left foot ('zvis capture')")
    p.add_argument("--right", metavar="FILE", help="a raw capture of the right foot")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="OUT.csv or OUT.parquet")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress line")
    return p


def main(argv: Sequence[str]) -> int:
    args = parser().parse_args(argv)
    # pyarrow's default allocator keeps freed memory for reuse; the system's
    # returns it, which keeps a long export's footprint some 20 MB smaller.
    # Set before pyarrow loads (a user's own choice stands).
    os.environ.setdefault("ARROW_DEFAULT_MEMORY_POOL", "system")
    err = sys.stderr
    tty = err.isatty()
    last = [0.0]

    def progress(done: int, total: int) -> None:
        now = time.monotonic()
        if tty and now - last[0] >= 0.2:
            last[0] = now
            err.write(f"\r\x1b[Kzvis export: {done / 1e6:.1f} of {total / 1e6:.1f} MB ({100 * done / max(total, 1):.0f} %)")
            err.flush()

    try:
        result = export(args.output, args.recording, left=args.left, right=args.right,
                        progress=None if args.quiet else progress)
    except (ValueError, ImportError) as e:
        err.write(f"{chr(13) + chr(27) + '[K' if tty else ''}zvis export: {e}\n")
        return 1 if isinstance(e, (RecordingError, ImportError)) else 2
    except OSError as e:
        err.write(f"zvis export: {e.filename}: {e.strerror}\n")
        return 1
    if tty and not args.quiet:
        err.write("\r\x1b[K")
    out = Path(args.output)
    file_stats = result.stats.get("file", {})
    note = ""
    if file_stats and not file_stats["complete"]:
        note = (f" (recording damaged or cut short: {file_stats['skipped_bytes']} bytes skipped, "
                f"{file_stats['torn_tail_bytes']} bytes of a torn last record)")
    if not args.quiet:
        err.write(f"zvis export: {result.samples} samples to {out}, {result.events} battery readings and events "
                  f"to {events_path(out)}{note}\n")
    return 0

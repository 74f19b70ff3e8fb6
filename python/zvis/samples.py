"""One foot's notifications as columns of samples.

``SampleParser`` turns the byte stream of one insole into ``SampleBatch``
values: numpy arrays, one entry per sample, decoded in the core without an
intermediate text form. Arrays of a batch made by ``push`` are read-only
views of one block of memory, made on first access; copy one to change it.

A field a message did not carry is never shown as 0: list fields have a
count column (``pressure_count`` etc.; values past the count are 0 and mean
nothing), IMU and battery readings a presence mask (``has_imu``,
``has_battery``), and physical IMU values are NaN where absent.
"""
from __future__ import annotations

import mmap
from collections.abc import Iterable, Mapping
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from zvis._core import native

if TYPE_CHECKING:
    import pandas as pd  # type: ignore[import-untyped, unused-ignore]

__all__ = ["SampleParser", "SampleBatch", "FEET", "COLUMNS"]

FEET = ("left", "right")

# (name, width, dtype) of each column, in the order of the core's blocks.
COLUMNS: tuple[tuple[str, int, str], ...] = tuple(native.SAMPLE_COLUMNS)
_NAMES = tuple(name for name, _, _ in COLUMNS)


def _check_foot(foot: str) -> str:
    if foot not in FEET:
        raise ValueError(f"foot must be 'left' or 'right', not {foot!r}")
    return foot


def _layout() -> dict[str, tuple[np.dtype[Any], int]]:
    """name -> (dtype of one row, bytes before it per sample): a block of n
    samples holds each column at n times its per-sample offset. A matrix
    column's row dtype has the row's shape, so a view of it is N x width."""
    out = {}
    before = 0
    for name, width, dtype in COLUMNS:
        row = np.dtype(dtype) if width == 1 else np.dtype((dtype, (width,)))
        out[name] = (row, before)
        before += row.itemsize
    return out


_LAYOUT = _layout()


class SampleBatch:
    """Samples of one foot as numpy arrays, all of length ``len(batch)``.

    A value: made by ``SampleParser``, ``SampleBatch.concat`` or
    ``SampleBatch.from_arrays``; its arrays are not to be changed.

    Columns: ``seq`` (uint32), ``device_time_ms`` (int64, as the insole sent
    it), ``host_time_ns`` (int64, -1 where the chunk had no host time),
    ``time_s`` (float64, seconds on the host axis shared by both feet, or
    device seconds since the first sample without host times), ``gap``
    (int32, samples missing before this one; -1 after a jump of unknown
    size), ``device_id``, ``pressure`` and ``raw_pressure`` (N x 48 int32,
    ``pressure`` holding the raw values where the insole sent raw ones only)
    with ``pressure_count`` / ``raw_pressure_count``, ``shear_x``,
    ``shear_y``, ``raw_shear_x``, ``raw_shear_y`` (N x 3 int32) with their
    ``*_count``, ``acc`` (N x 3 float64, milli-g) and ``gyro`` (N x 3
    float64, degrees per second) with ``has_imu``, and ``battery_pct``,
    ``battery_voltage_mv``, ``battery_status`` with ``has_battery``.
    """

    __slots__ = ("foot", "_n", "_block", "_arrays")

    foot: str
    _n: int
    _block: bytes | None
    _arrays: dict[str, np.ndarray] | None

    def __init__(self) -> None:
        raise TypeError("SampleBatch values come from SampleParser, SampleBatch.concat or SampleBatch.from_arrays")

    @classmethod
    def _from_block(cls, foot: str, n: int, block: bytes) -> SampleBatch:
        self = object.__new__(cls)
        self.foot = foot
        self._n = n
        self._block = block
        self._arrays = None
        return self

    @classmethod
    def from_arrays(cls, foot: str, arrays: Mapping[str, npt.ArrayLike]) -> SampleBatch:
        """A batch from one array per column (every name of ``COLUMNS``)."""
        _check_foot(foot)
        missing = [name for name in _NAMES if name not in arrays]
        if missing:
            raise ValueError(f"missing columns: {', '.join(missing)}")
        extra = sorted(set(arrays) - set(_NAMES))
        if extra:
            raise ValueError(f"unknown columns: {', '.join(extra)}")
        out: dict[str, np.ndarray] = {}
        n = None
        for name, width, dtype in COLUMNS:
            # A view, so that making it read-only leaves the caller's array as it was.
            a = np.asarray(arrays[name], dtype=dtype).view()
            if a.ndim != (1 if width == 1 else 2) or (width > 1 and a.shape[1] != width):
                expected = "(N,)" if width == 1 else f"(N, {width})"
                raise ValueError(f"column {name!r} has shape {a.shape}, expected {expected}")
            if n is None:
                n = a.shape[0]
            elif a.shape[0] != n:
                raise ValueError(f"column {name!r} has {a.shape[0]} rows, others {n}")
            a.flags.writeable = False
            out[name] = a
        self = object.__new__(cls)
        self.foot = foot
        self._n = n or 0
        self._block = None
        self._arrays = out
        return self

    @classmethod
    def empty(cls, foot: str) -> SampleBatch:
        """A batch without samples."""
        return cls._from_block(_check_foot(foot), 0, b"")

    @staticmethod
    def concat(batches: Iterable[SampleBatch]) -> SampleBatch:
        """The samples of several batches of one foot, in order."""
        items = list(batches)
        if not items:
            raise ValueError("concat needs at least one batch (the foot comes from it)")
        foot = items[0].foot
        if any(b.foot != foot for b in items):
            raise ValueError("concat of batches of different feet; keep each foot in its own batch")
        if len(items) == 1:
            return items[0]
        arrays = {name: np.concatenate([b._column(name) for b in items]) for name in _NAMES}
        return SampleBatch.from_arrays(foot, arrays)

    def _column(self, name: str) -> np.ndarray:
        arrays = self._arrays
        if arrays is None:
            arrays = self._arrays = {}
        else:
            a = arrays.get(name)
            if a is not None:
                return a
        # A view of the block, made on first access only.
        row, before = _LAYOUT[name]
        n, block = self._n, self._block
        assert block is not None  # only batches made from arrays have none, and they have every column
        a = arrays[name] = np.frombuffer(block, row, n, n * before)
        return a

    def __len__(self) -> int:
        return self._n

    def __repr__(self) -> str:
        return f"<SampleBatch foot={self.foot!r} samples={self._n}>"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, SampleBatch):
            return NotImplemented
        return (self.foot == other.foot and self._n == other._n
                and all(np.array_equal(self._column(n), other._column(n), equal_nan=_LAYOUT[n][0].base.kind == "f")
                        for n in _NAMES))

    __hash__ = None  # type: ignore[assignment]

    def columns(self) -> dict[str, np.ndarray]:
        """Every column by name."""
        return {name: self._column(name) for name in _NAMES}

    # The columns, one property each (typed for readers and checkers).
    @property
    def seq(self) -> np.ndarray:
        return self._column("seq")

    @property
    def device_time_ms(self) -> np.ndarray:
        return self._column("device_time_ms")

    @property
    def host_time_ns(self) -> np.ndarray:
        return self._column("host_time_ns")

    @property
    def time_s(self) -> np.ndarray:
        return self._column("time_s")

    @property
    def gap(self) -> np.ndarray:
        return self._column("gap")

    @property
    def device_id(self) -> np.ndarray:
        return self._column("device_id")

    @property
    def pressure(self) -> np.ndarray:
        return self._column("pressure")

    @property
    def pressure_count(self) -> np.ndarray:
        return self._column("pressure_count")

    @property
    def raw_pressure(self) -> np.ndarray:
        return self._column("raw_pressure")

    @property
    def raw_pressure_count(self) -> np.ndarray:
        return self._column("raw_pressure_count")

    @property
    def shear_x(self) -> np.ndarray:
        return self._column("shear_x")

    @property
    def shear_x_count(self) -> np.ndarray:
        return self._column("shear_x_count")

    @property
    def shear_y(self) -> np.ndarray:
        return self._column("shear_y")

    @property
    def shear_y_count(self) -> np.ndarray:
        return self._column("shear_y_count")

    @property
    def raw_shear_x(self) -> np.ndarray:
        return self._column("raw_shear_x")

    @property
    def raw_shear_x_count(self) -> np.ndarray:
        return self._column("raw_shear_x_count")

    @property
    def raw_shear_y(self) -> np.ndarray:
        return self._column("raw_shear_y")

    @property
    def raw_shear_y_count(self) -> np.ndarray:
        return self._column("raw_shear_y_count")

    @property
    def acc(self) -> np.ndarray:
        return self._column("acc")

    @property
    def gyro(self) -> np.ndarray:
        return self._column("gyro")

    @property
    def has_imu(self) -> np.ndarray:
        return self._column("has_imu")

    @property
    def battery_pct(self) -> np.ndarray:
        return self._column("battery_pct")

    @property
    def battery_voltage_mv(self) -> np.ndarray:
        return self._column("battery_voltage_mv")

    @property
    def battery_status(self) -> np.ndarray:
        return self._column("battery_status")

    @property
    def has_battery(self) -> np.ndarray:
        return self._column("has_battery")

    def to_pandas(self, *, raw: bool = False) -> pd.DataFrame:
        """One row per sample: ``foot``, ``seq``, ``device_time_ms``,
        ``host_time_ns`` (<NA> where unknown), ``time_s``, ``gap``,
        ``p0``..``p47``, shear ``shear_x0``.. ``shear_y2``, ``acc_x_mg``..
        ``gyro_z_dps``, ``battery_pct``, ``battery_voltage_mv``,
        ``battery_status``; absent values are <NA> (NaN for floats). With
        ``raw=True`` also ``raw_p0``..``raw_p47`` and the raw shear columns.
        Needs pandas (``pip install 'ra_rirave_div[pandas]'``)."""
        try:
            import pandas as pd
        except ImportError as e:  # pragma: no cover - depends on the environment
            raise ImportError(
                "SampleBatch.to_pandas needs pandas: pip install 'ra_rirave_div[pandas]' (or pip install pandas)"
            ) from e
        return pd.DataFrame(_frame_columns(self, raw), copy=False)


def _masked_int(values: np.ndarray, absent: np.ndarray) -> Any:
    import pandas as pd

    return pd.arrays.IntegerArray(np.ascontiguousarray(values), np.ascontiguousarray(absent))


def _list_columns(prefix: str, values: np.ndarray, count: np.ndarray, out: dict[str, Any]) -> None:
    for i in range(values.shape[1]):
        out[f"{prefix}{i}"] = _masked_int(values[:, i], count <= i)


def _frame_columns(b: SampleBatch, raw: bool) -> dict[str, Any]:
    import pandas as pd

    n = len(b)
    out: dict[str, Any] = {
        "foot": pd.Categorical.from_codes(np.full(n, FEET.index(b.foot), dtype=np.int8), categories=list(FEET)),
        "seq": b.seq,
        "device_time_ms": b.device_time_ms,
        "host_time_ns": _masked_int(b.host_time_ns, b.host_time_ns < 0),
        "time_s": b.time_s,
        "gap": b.gap,
    }
    _list_columns("p", b.pressure, b.pressure_count, out)
    if raw:
        _list_columns("raw_p", b.raw_pressure, b.raw_pressure_count, out)
    _list_columns("shear_x", b.shear_x, b.shear_x_count, out)
    _list_columns("shear_y", b.shear_y, b.shear_y_count, out)
    if raw:
        _list_columns("raw_shear_x", b.raw_shear_x, b.raw_shear_x_count, out)
        _list_columns("raw_shear_y", b.raw_shear_y, b.raw_shear_y_count, out)
    for i, axis in enumerate("xyz"):
        out[f"acc_{axis}_mg"] = b.acc[:, i]
    for i, axis in enumerate("xyz"):
        out[f"gyro_{axis}_dps"] = b.gyro[:, i]
    no_battery = ~b.has_battery
    out["battery_pct"] = _masked_int(b.battery_pct.astype(np.int64), no_battery)
    out["battery_voltage_mv"] = _masked_int(b.battery_voltage_mv.astype(np.int64), no_battery)
    out["battery_status"] = _masked_int(b.battery_status, no_battery)
    return out


class SampleParser:
    """One foot's notifications -> ``SampleBatch``. One owner: use a parser
    from one thread at a time (another thread's call during a long call
    raises RuntimeError).

    ``foot``: ``"left"`` or ``"right"``. ``strict_crc``: drop frames whose
    checksum fails (by default they are decoded, and counted). ``origin_ns``:
    the host monotonic time that is 0 on the ``time_s`` axis; give both feet
    the same one to put them on one axis.
    """

    __slots__ = ("foot", "_decoder")

    def __init__(self, foot: str, *, strict_crc: bool = False, origin_ns: int = 0) -> None:
        self.foot = _check_foot(foot)
        self._decoder = native.SampleDecoder(strict_crc=strict_crc, origin_ns=origin_ns)

    def push(self, chunk: bytes | bytearray | memoryview, host_time_ns: int | None = None) -> SampleBatch:
        """The samples this chunk (a notification, or any piece of the
        stream) completes. ``host_time_ns``: the host's monotonic receive
        time (``time.monotonic_ns()``), if known."""
        n, block = self._decoder.push(chunk, host_time_ns)
        return SampleBatch._from_block(self.foot, n, block)

    def push_chunks(self, data: bytes | bytearray | memoryview | mmap.mmap, ends: npt.ArrayLike,
                    host_time_ns: npt.ArrayLike) -> SampleBatch:
        """Many notifications at once: chunk i is ``data[ends[i-1]:ends[i]]``
        (from 0 for the first), received at ``host_time_ns[i]`` (negative:
        unknown). The same samples as ``push`` chunk by chunk."""
        e = np.ascontiguousarray(ends, dtype=np.int64)
        t = np.ascontiguousarray(host_time_ns, dtype=np.int64)
        n, block = self._decoder.push_chunks(data, e, t)
        return SampleBatch._from_block(self.foot, n, block)

    def stats(self) -> dict[str, int | None]:
        """The stream's counters: those of ``ra_rirave_div.StreamParser``
        (frames_received, crc_errors, protobuf_errors, dropped_bytes,
        buffer_overflows, packets_lost, sequence_discontinuities, last_seq,
        buffered_bytes) plus ``duplicates`` (repeated samples dropped),
        ``other_messages`` (messages without sensor data),
        ``truncated_lists`` and ``decode_failures`` (payloads skipped)."""
        stats: dict[str, int | None] = self._decoder.stats()
        return stats

    def reset_stream(self) -> None:
        """After a reconnect: drops a partial frame; sequence, duplicate
        and clock state stay, so the next samples continue the batch."""
        self._decoder.reset_stream()

    def __repr__(self) -> str:
        return f"<SampleParser foot={self.foot!r}>"


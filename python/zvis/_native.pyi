# The zvis package's entry points into the core (loaded by zvis._core from
# the extension file that holds ra_rirave_div).
import mmap
from collections.abc import Mapping
from typing import Any, Final, final

import numpy as np
from numpy.typing import NDArray

_Buffer = bytes | bytearray | memoryview | mmap.mmap

# ---- mock insole ----------------------------------------------------------------

def mock_sample_frame(device_id: str, n: int) -> bytes: ...

# ---- sample columns -------------------------------------------------------------

# (name, width, dtype) of each sample column, in block order.
SAMPLE_COLUMNS: Final[tuple[tuple[str, int, str], ...]]
PRESSURE_COLUMNS: Final[int]

@final
class SampleDecoder:
    def __new__(cls, strict_crc: bool = False, origin_ns: int = 0) -> SampleDecoder: ...
    def push(self, chunk: _Buffer, host_time_ns: int | None = None) -> tuple[int, bytes]: ...
    def push_chunks(
        self, data: _Buffer, ends: NDArray[np.int64], host_time_ns: NDArray[np.int64]
    ) -> tuple[int, bytes]: ...
    def stats(self) -> dict[str, int | None]: ...
    def reset_stream(self) -> None: ...

# ---- recordings -----------------------------------------------------------------

def recording_header(wall_clock_ns: int, monotonic_ns: int, source: str) -> bytes: ...
def recording_record(kind: int, foot: str, host_time_ns: int, payload: _Buffer) -> bytes: ...
# (status, version, wall_clock_ns, monotonic_ns, source, size)
def recording_parse_header(buffer: _Buffer) -> tuple[str, int, int, int, str, int]: ...
# (end, skipped, records, left_data, left_ends, left_times, right_data,
#  right_ends, right_times, events)
def recording_scan(
    buffer: _Buffer, offset: int, at_end: bool
) -> tuple[int, int, int, bytes, bytes, bytes, bytes, bytes, bytes, list[tuple[str, int, str]]]: ...

# ---- virtual insole -------------------------------------------------------------

DEFAULT_ACC_SCALE_MG: float  # milli-g per count when an insole sends no scale
DEFAULT_GYRO_SCALE_DPS: float  # degrees per second per count, likewise

# (requests, errors, consumed)
def read_requests(data: bytes) -> tuple[list[dict[str, Any]], list[str], int]: ...
def encode_response(fields: Mapping[str, Any], src_id: int) -> bytes: ...

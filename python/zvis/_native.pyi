# The zvis package's entry points into the core (loaded by zvis._core from
# the extension file that holds ra_rirave_div).
from typing import Any, Final, final

from numpy.typing import NDArray
import numpy as np

_Buffer = bytes | bytearray | memoryview

# (name, width, dtype) of each sample column, in block order.
SAMPLE_COLUMNS: Final[tuple[tuple[str, int, str], ...]]
PRESSURE_COLUMNS: Final[int]

def mock_sample_frame(device_id: str, n: int) -> bytes: ...

@final
class SampleDecoder:
    def __new__(cls, strict_crc: bool = False, origin_ns: int = 0) -> SampleDecoder: ...
    def push(self, chunk: _Buffer, host_time_ns: int | None = None) -> tuple[int, bytes]: ...
    def push_chunks(
        self, data: _Buffer, ends: NDArray[np.int64], host_time_ns: NDArray[np.int64]
    ) -> tuple[int, bytes]: ...
    def stats(self) -> dict[str, int | None]: ...
    def reset_stream(self) -> None: ...

# The device side, for the virtual insole: request frames in, response frames out.
def read_requests(data: bytes) -> tuple[list[dict[str, Any]], list[str], int]: ...
def encode_response(fields: dict[str, Any], src_id: int) -> bytes: ...

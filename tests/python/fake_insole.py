"""A pretend insole without a link: the frames it would answer and stream.

It speaks the wire protocol itself (through the test helpers of insole.py,
written independently of the kit) so that what a host sends is really
parsed and what it receives is really built.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any

from insole import f_bytes, f_packed, f_varint, frame, parse_fields, split_frame


def sensor_frame(foot: int, seq: int, pressure: list[int], acc: tuple[int, int, int]) -> bytes:
    imu = f_varint(1, acc[0]) + f_varint(2, acc[1]) + f_varint(3, acc[2])
    sensor = (
        f_varint(1, foot)
        + f_varint(2, 20 * seq)
        + f_varint(3, seq)
        + f_bytes(10, imu)
        + f_bytes(11, f_packed(1, pressure))
    )
    return frame(f_bytes(30, sensor))


def ota_resp_frame(state: int, offset: int, result: int = 0) -> bytes:
    return frame(f_bytes(50, f_varint(1, state) + f_varint(2, offset) + f_varint(3, result)))


def fields(data: bytes) -> dict[int, Any]:
    """The last value of every field."""
    return dict(parse_fields(data))


def unframe(data: bytes) -> tuple[int, bytes]:
    """(destination, payload) of one request frame (checks magic and crc)."""
    header, payload = split_frame(data)
    return header[7], payload


# ---- the fake insole ----------------------------------------------------------------------


@dataclass
class FakeInsole:
    address: str
    foot: int
    company_id: int = 0x565A
    streaming: bool = False
    stream_requests: list[int] = field(default_factory=list)  # 1 start, 2 stop
    destinations: list[int] = field(default_factory=list)
    ota_requests: list[dict[int, Any]] = field(default_factory=list)
    image: bytearray = field(default_factory=bytearray)
    image_size: int = 0
    seq: int = 0

    def answer(self, request: bytes) -> list[bytes]:
        """What the insole sends back for one written frame."""
        dst, payload = unframe(request)
        self.destinations.append(dst)
        req = fields(payload)
        out: list[bytes] = []
        if 31 in req:  # stream_control
            command = fields(req[31]).get(1, 0)
            self.stream_requests.append(command)
            self.streaming = command == 1
        if 50 in req:  # ota_cmd
            cmd = fields(req[50])
            self.ota_requests.append(cmd)
            if cmd.get(1) == 1:  # start
                self.image_size = cmd.get(2, 0)
                out.append(ota_resp_frame(1, 0))
            elif cmd.get(1) == 2:  # verify
                out.append(ota_resp_frame(3, self.image_size))
                out.append(ota_resp_frame(4, self.image_size))
        if 51 in req:  # ota_data
            chunk = fields(req[51])
            self.ota_requests.append(chunk)
            offset, data = chunk.get(1, 0), chunk.get(2, b"")
            self.image[offset : offset + len(data)] = data
            out.append(ota_resp_frame(1, offset + len(data)))
        return out

    def next_sample(self) -> bytes:
        self.seq += 1
        pressure = [(self.seq * 7 + k) % 1000 for k in range(48)]
        return sensor_frame(self.foot, self.seq, pressure, (self.seq, -self.seq, 16384))

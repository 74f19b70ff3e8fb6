"""Test helpers: a small protobuf encoder/parser and the frame format, to
make device traffic and to take request frames apart."""
import struct


def crc16(data: bytes) -> int:
    crc = 0xFFFF
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def frame(payload: bytes, dst: int = 1, bad_crc: bool = False) -> bytes:
    body = b"ZVRK" + bytes([2, 0x21]) + struct.pack("<H", len(payload)) + bytes([2, dst, 0]) + payload
    crc = crc16(body) ^ (0xFFFF if bad_crc else 0)
    return body + struct.pack("<H", crc)


def varint(v: int) -> bytes:
    v &= (1 << 64) - 1
    out = bytearray()
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def f_varint(num: int, v: int) -> bytes:
    return varint(num << 3) + varint(v) if v else b""


def f_bytes(num: int, b: bytes) -> bytes:
    return varint(num << 3 | 2) + varint(len(b)) + b


def f_float(num: int, v: float) -> bytes:
    return varint(num << 3 | 5) + struct.pack("<f", v)


def f_packed(num: int, values) -> bytes:
    return f_bytes(num, b"".join(varint(v) for v in values)) if values else b""


def imu(acc=(0, 0, 0), gyro=(0, 0, 0), raw_acc=(0, 0, 0), raw_gyro=(0, 0, 0), acc_scale=0.0, gyro_scale=0.0):
    out = b""
    for i, v in enumerate(acc + gyro + raw_acc + raw_gyro):
        out += f_varint(i + 1, v)
    if acc_scale != 0.0 or acc_scale != acc_scale:
        out += f_float(13, acc_scale)
    if gyro_scale != 0.0 or gyro_scale != gyro_scale:
        out += f_float(14, gyro_scale)
    return out


def sensor(seq=0, device_id=2, ts=0, imu_body=None, pressure=(), raw_pressure=(), battery=None, msg_id=0):
    body = f_varint(1, device_id) + f_varint(2, ts) + f_varint(3, seq)
    if imu_body is not None:
        body += f_bytes(10, imu_body)
    if pressure or raw_pressure:
        body += f_bytes(11, f_packed(1, pressure) + f_packed(2, raw_pressure))
    if battery is not None:
        body += f_bytes(20, battery)
    return f_varint(1, msg_id) + f_bytes(30, body)


def device_event(ts: int, type_: int) -> bytes:
    return f_bytes(31, f_varint(1, ts) + f_varint(2, type_))


def parse_fields(data: bytes):
    """Top-level (field number, value) pairs; length-delimited values are bytes."""
    out, i = [], 0
    while i < len(data):
        key, i = _read_varint(data, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = _read_varint(data, i)
        elif wt == 2:
            n, i = _read_varint(data, i)
            v, i = data[i:i + n], i + n
        elif wt == 5:
            v, i = data[i:i + 4], i + 4
        else:
            raise ValueError(f"wire type {wt}")
        out.append((num, v))
    return out


def _read_varint(data: bytes, i: int):
    shift = v = 0
    while True:
        b = data[i]
        i += 1
        v |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return v, i


def split_frame(data: bytes):
    """(header bytes without the length, payload) of one request frame; checks magic and crc."""
    assert data[:4] == b"ZVRK"
    (n,) = struct.unpack_from("<H", data, 6)
    assert len(data) == 11 + n + 2
    assert struct.unpack_from("<H", data, 11 + n)[0] == crc16(data[:11 + n])
    return data[:6] + data[8:11], data[11:11 + n]

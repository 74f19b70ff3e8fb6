"""parse_foot_side over advertisement data, and pressure calibration."""
import pytest

OVERFLOW = "out of range integral type conversion attempted"
ZORVIK, LEGACY = 22106, 20994


@pytest.mark.parametrize("data,expected", [
    ({}, None),
    ({ZORVIK: b"\x03"}, 3),
    ({ZORVIK: b"\x01\xff"}, 2),
    ({ZORVIK: b"\x02"}, 2),
    ({ZORVIK: [3]}, 3),
    ({ZORVIK: bytearray(b"\x01")}, 2),
    ({ZORVIK: (3, 0)}, 3),
    ({ZORVIK: b"\x07", LEGACY: b"\x03"}, 3),  # unknown code under the current id falls back
    ({ZORVIK: b"", LEGACY: b"\x02"}, 2),
    ({LEGACY: b"\x09"}, None),
    ({ZORVIK: b"\x00"}, None),
    ({ZORVIK: b"\x04", LEGACY: b""}, None),
    ({1: b"\x03", LEGACY: b"\x01"}, 2),  # other companies are ignored
    ({1: b"\x03"}, None),
    ({ZORVIK: b"\x03", LEGACY: b"\x01"}, 3),  # the current id wins
])
def test_parse_foot_side(mod, data, expected):
    assert mod.parse_foot_side(data) == expected
    assert mod.parse_foot_side(manufacturer_data=data) == expected


@pytest.mark.parametrize("data,exc,message", [
    ({ZORVIK: "\x03"}, TypeError, "argument 'manufacturer_data': Can't extract `str` to `Vec`"),
    ({70000: b"\x03"}, OverflowError, OVERFLOW),
    ({-1: b"\x03"}, OverflowError, OVERFLOW),
    ({"22106": b"\x03"}, TypeError, "argument 'manufacturer_data': 'str' object cannot be interpreted as an integer"),
    ({ZORVIK: 3}, TypeError, "argument 'manufacturer_data': 'int' object cannot be converted to 'Sequence'"),
    ({ZORVIK: [1, 256]}, OverflowError, OVERFLOW),
    ({ZORVIK: [1, None]}, TypeError,
     "argument 'manufacturer_data': 'NoneType' object cannot be interpreted as an integer"),
    ([(ZORVIK, b"\x03")], TypeError, "argument 'manufacturer_data': 'list' object cannot be converted to 'dict'"),
])
def test_parse_foot_side_errors(mod, data, exc, message):
    with pytest.raises(exc) as info:
        mod.parse_foot_side(data)
    assert type(info.value) is exc and str(info.value) == message


class _Id:
    """A hashable company id whose conversion runs Python code."""

    def __init__(self, value, on_index):
        self.value, self.on_index = value, on_index

    def __index__(self):
        self.on_index()
        return self.value

    def __hash__(self):
        return hash(self.value)

    def __eq__(self, other):
        return self is other


def test_dict_changed_while_read(mod):
    grows = {}
    grows[_Id(ZORVIK, lambda: grows.setdefault(99, b""))] = b"\x03"
    with pytest.raises(RuntimeError, match="^dictionary changed size during iteration$"):
        mod.parse_foot_side(grows)

    def swap():  # drop the key being read, add another: same size, one entry more to visit
        del swapped[first]
        swapped[2] = b"\x01"

    first = _Id(5, swap)
    swapped = {first: b"\x03", 1: b"\x01"}
    with pytest.raises(RuntimeError, match="^dictionary keys changed during iteration$"):
        mod.parse_foot_side(swapped)

    # a conversion that only reads is fine
    assert mod.parse_foot_side({_Id(ZORVIK, lambda: None): b"\x03"}) == 3


def test_calibrate_pressure(mod):
    assert mod.calibrate_pressure([10000], 2) == [52.91]
    assert mod.calibrate_pressure([], 2) == []
    loads = mod.calibrate_pressure([0, -5, 1000000, 999999, 10000] + [0] * 7 + [10000, 100000], mod.DEVICE_LEFT)
    assert loads[:5] == [0.0, 0.0, 0.0, 0.0, 52.91]
    assert loads[12:] == [340.268, 4.265]  # channel 12 is a shear cell, 13 a pressure cell
    assert mod.calibrate_pressure([0] * 12 + [100000], 2)[12] == 0.044  # shear curve negative: fallback
    assert mod.calibrate_pressure([100000], 3) == [4.265]
    assert mod.calibrate_pressure(range(60), 3) == pytest.approx(mod.calibrate_pressure(list(range(60)), 2))
    assert len(mod.calibrate_pressure([10000] * 60, 2)) == 60
    for foot in (4, 0):
        for values in ([1000] * 48, []):
            with pytest.raises(ValueError) as info:
                mod.calibrate_pressure(values, foot)
            assert str(info.value) == "device_id must be DEVICE_LEFT or DEVICE_RIGHT"


def test_derive_shear(mod):
    even = mod.derive_shear([10000] * 48, 2)
    assert len(even) == 3 and all(type(t) is tuple for t in even)
    for fx, fy, normal in even:
        assert (fx, fy) == (0.0, 0.0) and normal == pytest.approx(6805.36)
    one = [0] * 48
    one[37] = 10000
    shear = mod.derive_shear(one, 2)
    assert shear[0] == pytest.approx((2552.01, 2552.01, 1701.34))
    assert shear[1] == shear[2] == (0.0, 0.0, 0.0)
    assert mod.derive_shear(one, 3)[0] == (0.0, 0.0, 0.0)  # channel 37 belongs to sensor 1 on the right foot
    for values, foot in (([10000] * 47, 2), ([10000] * 48, 4)):
        with pytest.raises(ValueError) as info:
            mod.derive_shear(values, foot)
        assert str(info.value) == "expected 48 resistance values and a valid device_id"


def test_numpy_bools_are_accepted(mod):
    np = pytest.importorskip("numpy")
    p = mod.StreamParser(np.bool_(True), legacy_pressure_fallback=np.bool_(False))
    assert p.stats()["frames_received"] == 0
    assert mod.build_sensor_stream_config_request(1, start_stream=np.bool_(False))

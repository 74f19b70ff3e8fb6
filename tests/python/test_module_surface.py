"""Names, values, order, signatures and argument errors of the module."""
import inspect

import pytest

FUNCTIONS = [
    ("build_device_info_request", "(msg_id, dest_id=2)"),
    ("build_battery_request", "(msg_id, dest_id=2)"),
    ("build_runtime_info_request", "(msg_id, dest_id=2)"),
    ("build_sensor_config_request", "(msg_id, dest_id=2)"),
    ("build_device_status_request", "(msg_id, dest_id=2)"),
    ("build_enable_sensor_stream_request", "(msg_id, sample_rate_hz, dest_id=2)"),
    ("build_sensor_stream_config_request",
     '(msg_id, dest_id=..., sample_rate_hz=..., pressure_mode="raw", shear_mode="calibrated", '
     'imu_mode="calibrated", pressure_enabled=True, shear_enabled=False, acc_enabled=True, '
     "gyro_enabled=True, start_stream=True)"),
    ("build_set_sensor_config_request", "(msg_id, sample_rate_hz, dest_id=2)"),
    ("build_start_sensor_stream_request", "(msg_id, dest_id=2)"),
    ("build_stop_sensor_stream_request", "(msg_id, dest_id=2)"),
    ("build_get_factory_config_request", "(msg_id, dest_id=2)"),
    ("build_set_factory_config_request",
     "(msg_id, serial_number, device_id, model_name, mac_address, factory_key, dest_id=2)"),
    ("calibrate_pressure", "(resistances, device_id)"),
    ("derive_shear", "(resistances, device_id)"),
    ("register_ble_write_callback", "(cb)"),
    ("register_device_event_callback", "(cb)"),
    ("register_dfu_progress_callback", "(cb)"),
    ("start_dfu", "(device_id, firmware)"),
    ("start_mock_dfu", "(device_id)"),
    ("abort_dfu", "(device_id)"),
    ("feed_received_data", "(device_id, data)"),
    ("parse_foot_side", "(manufacturer_data)"),
]

CONSTANTS = [
    ("__version__", "0.4.0"),
    ("DEVICE_LEFT", 2),
    ("DEVICE_RIGHT", 3),
    ("PRESSURE_CHANNELS", 48),
    ("SHEAR_CHANNELS", 3),
    ("DEFAULT_SAMPLE_RATE_HZ", 50),
    ("COMPANY_ID_ZORVIK", 22106),
    ("COMPANY_ID_LEGACY", 20994),
    ("INSOLE_MANUFACTURER_IDS", (22106, 20994)),
    ("INSOLE_SERVICE_UUID", "4de5a20c-0001-ae21-bf63-0242ac130002"),
    ("INSOLE_TX_UUID", "4de5a20c-0002-ae21-bf63-0242ac130002"),
    ("INSOLE_RX_UUID", "4de5a20c-0003-ae21-bf63-0242ac130002"),
]

STANDARD = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__"}


def test_attributes_in_order(mod):
    names = [n for n in vars(mod) if n not in STANDARD]
    assert names == [n for n, _ in CONSTANTS] + ["StreamParser"] + [n for n, _ in FUNCTIONS]
    for name, value in CONSTANTS:
        assert getattr(mod, name) == value and type(getattr(mod, name)) is type(value), name
    assert mod.__doc__ == ""


def test_text_signatures_and_docstrings(mod):
    for name, sig in FUNCTIONS:
        fn = getattr(mod, name)
        assert fn.__text_signature__ == sig, name
        inspect.signature(fn)  # parseable
    assert mod.calibrate_pressure.__doc__ == (
        "Convert resistance values in ohms to calibrated normal load values in newtons.")
    assert mod.derive_shear.__doc__ == (
        "Derive (force_x, force_y, normal_force) in newtons from resistance values in ohms.")
    assert [n for n, _ in FUNCTIONS if getattr(mod, n).__doc__ is not None] == ["calibrate_pressure", "derive_shear"]

    sp = mod.StreamParser
    assert sp.__text_signature__ == "(strict_crc=False, legacy_pressure_fallback=True)"
    for method in ("push", "stats", "reset_stats", "reset", "buffered_len"):
        expected = "($self, data)" if method == "push" else "($self)"
        assert getattr(sp, method).__text_signature__ == expected
        assert getattr(sp, method).__doc__ is None
    assert str(inspect.signature(sp.push)) == "(self, /, data)"


OVERFLOW = "out of range integral type conversion attempted"

# (callable name, args, kwargs, exception, exact message)
ARG_ERRORS = [
    ("build_battery_request", (), {}, TypeError,
     "build_battery_request() missing 1 required positional argument: 'msg_id'"),
    ("build_battery_request", (1, 2, 3), {}, TypeError,
     "build_battery_request() takes from 1 to 2 positional arguments but 3 were given"),
    ("build_battery_request", (1,), {"dst": 2}, TypeError,
     "build_battery_request() got an unexpected keyword argument 'dst'"),
    ("build_battery_request", (1,), {"msg_id": 2}, TypeError,
     "build_battery_request() got multiple values for argument 'msg_id'"),
    ("build_battery_request", ("1",), {}, TypeError,
     "argument 'msg_id': 'str' object cannot be interpreted as an integer"),
    ("build_battery_request", (1.0,), {}, TypeError,
     "argument 'msg_id': 'float' object cannot be interpreted as an integer"),
    ("build_battery_request", (-1,), {}, OverflowError, OVERFLOW),
    ("build_battery_request", (2**32,), {}, OverflowError, OVERFLOW),
    ("build_battery_request", (2**80,), {}, OverflowError, OVERFLOW),
    ("build_battery_request", (1, 256), {}, OverflowError, OVERFLOW),
    ("build_battery_request", (1,), {"dest_id": None}, TypeError,
     "argument 'dest_id': 'NoneType' object cannot be interpreted as an integer"),
    ("build_set_sensor_config_request", (1,), {}, TypeError,
     "build_set_sensor_config_request() missing 1 required positional argument: 'sample_rate_hz'"),
    ("build_enable_sensor_stream_request", (1, -5), {}, OverflowError, OVERFLOW),
    ("build_set_factory_config_request", (), {}, TypeError,
     "build_set_factory_config_request() missing 6 required positional arguments: 'msg_id', 'serial_number', "
     "'device_id', 'model_name', 'mac_address', and 'factory_key'"),
    ("build_set_factory_config_request", (1, "s", 2**31, "m", "a", "k"), {}, OverflowError, OVERFLOW),
    ("build_set_factory_config_request", (1, b"s", 2, "m", "a", "k"), {}, TypeError,
     "argument 'serial_number': 'bytes' object cannot be converted to 'str'"),
    ("build_sensor_stream_config_request", (1,), {"start_stream": 1}, TypeError,
     "argument 'start_stream': 'int' object cannot be converted to 'bool'"),
    ("build_sensor_stream_config_request", (1,), {"imu_mode": 2}, TypeError,
     "argument 'imu_mode': 'int' object cannot be converted to 'str'"),
    ("calibrate_pressure", ("1234", 2), {}, TypeError, "argument 'resistances': Can't extract `str` to `Vec`"),
    ("calibrate_pressure", (5, 2), {}, TypeError,
     "argument 'resistances': 'int' object cannot be converted to 'Sequence'"),
    ("calibrate_pressure", ([1, "x"], 2), {}, TypeError,
     "argument 'resistances': 'str' object cannot be interpreted as an integer"),
    ("calibrate_pressure", ([2**31], 2), {}, OverflowError, OVERFLOW),
    ("calibrate_pressure", ([1], -1), {}, OverflowError, OVERFLOW),
    ("derive_shear", ([1] * 48,), {}, TypeError,
     "derive_shear() missing 1 required positional argument: 'device_id'"),
    ("register_ble_write_callback", (), {}, TypeError,
     "register_ble_write_callback() missing 1 required positional argument: 'cb'"),
    ("register_dfu_progress_callback", (None, None), {}, TypeError,
     "register_dfu_progress_callback() takes 1 positional argument but 2 were given"),
    ("start_dfu", ("dev", "firmware"), {}, TypeError, "argument 'firmware': Can't extract `str` to `Vec`"),
    ("start_dfu", ("dev", [1, 2, 256]), {}, OverflowError, OVERFLOW),
    ("start_dfu", ("dev", 3.5), {}, TypeError, "argument 'firmware': 'float' object cannot be converted to 'Sequence'"),
    ("start_dfu", (b"dev", b""), {}, TypeError, "argument 'device_id': 'bytes' object cannot be converted to 'str'"),
    # Under a truncated id the update would be out of abort_dfu's reach.
    ("start_dfu", ("a\0b", b"\x01"), {}, ValueError, "nul byte found in provided data at position: 1"),
    ("start_mock_dfu", (7,), {}, TypeError, "argument 'device_id': 'int' object cannot be converted to 'str'"),
    ("abort_dfu", ("a\0b",), {}, ValueError, "nul byte found in provided data at position: 1"),
    ("feed_received_data", ("dev\0x", b""), {}, ValueError, "nul byte found in provided data at position: 3"),
    ("feed_received_data", ("dev\0x", "text"), {}, TypeError, "argument 'data': Can't extract `str` to `Vec`"),
    ("feed_received_data", ("dev",), {"data": [1, -1]}, OverflowError, OVERFLOW),
    ("parse_foot_side", ([],), {}, TypeError,
     "argument 'manufacturer_data': 'list' object cannot be converted to 'dict'"),
]


@pytest.mark.parametrize("name,args,kwargs,exc,message", ARG_ERRORS,
                         ids=[f"{i}-{c[0]}" for i, c in enumerate(ARG_ERRORS)])
def test_argument_errors(mod, name, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        getattr(mod, name)(*args, **kwargs)
    assert type(info.value) is exc
    assert str(info.value) == message


def test_stream_parser_argument_errors(mod):
    cases = [
        ((1,), {}, "argument 'strict_crc': 'int' object cannot be converted to 'bool'"),
        ((True, False, True), {}, "StreamParser() takes from 0 to 2 positional arguments but 3 were given"),
        ((), {"strict": True}, "StreamParser() got an unexpected keyword argument 'strict'"),
        ((True,), {"strict_crc": True}, "StreamParser() got multiple values for argument 'strict_crc'"),
        ((), {"legacy_pressure_fallback": None},
         "argument 'legacy_pressure_fallback': 'NoneType' object cannot be converted to 'bool'"),
    ]
    for args, kwargs, message in cases:
        with pytest.raises(TypeError) as info:
            mod.StreamParser(*args, **kwargs)
        assert str(info.value) == message
    p = mod.StreamParser()
    for bad in (bytearray(b"x"), memoryview(b"x"), [1], "x"):
        with pytest.raises(TypeError) as info:
            p.push(bad)
        assert str(info.value) == f"argument 'data': '{type(bad).__name__}' object is not an instance of 'bytes'"
    with pytest.raises(TypeError, match=r"push\(\) missing 1 required positional argument: 'data'"):
        p.push()


def test_integer_like_arguments_are_accepted(mod):
    class Index:
        def __index__(self):
            return 7

    frame = mod.build_battery_request(Index(), dest_id=True)
    assert frame[9] == 1  # dst_id
    assert frame[11:13] == bytes([0x08, 7])  # msg_id 7
    assert mod.calibrate_pressure((10000,), Index().__index__() - 5) == [52.91]


def test_module_exports_every_c_function_of_its_core(core):
    import pathlib
    import re

    header = (pathlib.Path(__file__).resolve().parents[2] / "src" / "c" / "zvis.h").read_text()
    names = re.findall(r"^ZVIS_API\b[^(]*?\b(zvis_\w+)\s*\(", header, flags=re.M)
    assert len(names) == 43
    missing = [n for n in names if not hasattr(core, n)]
    assert missing == []

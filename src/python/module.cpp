// The module ra_rirave_div: constants, the StreamParser class, and the
// functions over the core (builders, calibration, firmware update, receive
// path, foot side, callback registration). Every function converts its
// arguments through args.h and holds the interpreter lock throughout.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <span>
#include <string>
#include <variant>
#include <vector>

#include "c/dfu_entry.h"
#include "log.h"
#include "pressure.h"
#include "protocol/advertisement.h"
#include "protocol/requests.h"
#include "python/args.h"
#include "python/forwarders.h"
#include "python/stream_parser_type.h"
#include "zvis.h"

namespace zvis::py {
namespace {

using proto::RequestKind;

// Turns a builder's Result into the Python return value. A failure sets ValueError with the
// error's message and returns nullptr. A success returns a new bytes object copied from the frame.
// Every request builder ends here, so a rejected request always raises ValueError and never
// TypeError.
PyObject* frame_result(const Result<std::vector<uint8_t>>& r) {
    if (!r) {
        PyErr_SetString(PyExc_ValueError, r.error().message.c_str());
        return nullptr;
    }
    const auto& bytes = r.value();
    return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                     static_cast<Py_ssize_t>(bytes.size()));
}

// ---- builders ----------------------------------------------------------------

// (msg_id, dest_id=2)
template <RequestKind Kind>
PyObject* build_simple(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The table is static, so it is built once per instantiation. bind_args fills given in this
    // order. An absent dest_id leaves whatever value RequestArgs starts with; the signature text
    // advertises 2.
    static const Param params[] = {{"msg_id", true}, {"dest_id", false}};
    // Needs no initializer: bind_args stores either a borrowed reference or nullptr in every slot
    // before any of them is read.
    PyObject* given[2];
    if (!bind_args(name, params, args, nargs, kwnames, given)) return nullptr;
    proto::RequestArgs a;
    // The || chain stops at the first conversion that fails. Only that argument's error is pending
    // on return, already prefixed with its name by arg().
    if (!arg(given[0], "msg_id", to_uint32, a.msg_id) || !arg(given[1], "dest_id", to_uint8, a.dest_id)) {
        return nullptr;
    }
    // Kind is a template parameter, so each public builder gets its own instantiation. The name
    // passed in serves only bind_args's error texts.
    return frame_result(proto::build_request(Kind, a));
}

// (msg_id, sample_rate_hz, dest_id=2)
template <RequestKind Kind>
PyObject* build_with_rate(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Both msg_id and sample_rate_hz are required; only dest_id may be left out, and it takes the
    // RequestArgs value as in build_simple.
    static const Param params[] = {{"msg_id", true}, {"sample_rate_hz", true}, {"dest_id", false}};
    PyObject* given[3];
    if (!bind_args(name, params, args, nargs, kwnames, given)) return nullptr;
    proto::RequestArgs a;
    if (!arg(given[0], "msg_id", to_uint32, a.msg_id) ||
        !arg(given[1], "sample_rate_hz", to_uint32, a.sample_rate_hz) ||
        !arg(given[2], "dest_id", to_uint8, a.dest_id)) {
        return nullptr;
    }
    return frame_result(proto::build_request(Kind, a));
}

// #fn stringizes the C++ function name. Binding errors therefore name exactly the function the
// Python caller used, for example build_battery_request.
#define ZVIS_SIMPLE_BUILDER(fn, kind)                                                     \
    PyObject* fn(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) { \
        return build_simple<kind>(#fn, args, nargs, kwnames);                             \
    }
ZVIS_SIMPLE_BUILDER(build_device_info_request, RequestKind::DeviceInfo)
ZVIS_SIMPLE_BUILDER(build_battery_request, RequestKind::Battery)
ZVIS_SIMPLE_BUILDER(build_runtime_info_request, RequestKind::RuntimeInfo)
ZVIS_SIMPLE_BUILDER(build_sensor_config_request, RequestKind::SensorConfig)
ZVIS_SIMPLE_BUILDER(build_device_status_request, RequestKind::DeviceStatus)
ZVIS_SIMPLE_BUILDER(build_start_sensor_stream_request, RequestKind::StartStream)
ZVIS_SIMPLE_BUILDER(build_stop_sensor_stream_request, RequestKind::StopStream)
ZVIS_SIMPLE_BUILDER(build_get_factory_config_request, RequestKind::GetFactoryConfig)
#undef ZVIS_SIMPLE_BUILDER

PyObject* build_enable_sensor_stream_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // The literal must match the function's name in g_functions, or binding errors would name a
    // different function from the one called.
    return build_with_rate<RequestKind::EnableSensorStream>("build_enable_sensor_stream_request", args, nargs, kwnames);
}

PyObject* build_set_sensor_config_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return build_with_rate<RequestKind::SetSensorConfig>("build_set_sensor_config_request", args, nargs, kwnames);
}

PyObject* build_sensor_stream_config_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Eleven parameters, and only msg_id is required. Any of them may be given by keyword, and
    // given has one slot per entry in this order.
    static const Param params[] = {
        {"msg_id", true},       {"dest_id", false},      {"sample_rate_hz", false},   {"pressure_mode", false},
        {"shear_mode", false},  {"imu_mode", false},     {"pressure_enabled", false}, {"shear_enabled", false},
        {"acc_enabled", false}, {"gyro_enabled", false}, {"start_stream", false},
    };
    PyObject* given[11];
    if (!bind_args("build_sensor_stream_config_request", params, args, nargs, kwnames, given)) return nullptr;
    proto::RequestArgs a;
    // Set before conversion, so that an absent sample_rate_hz leaves kDefaultSampleRateHz in
    // place.
    a.sample_rate_hz = proto::kDefaultSampleRateHz;
    // Given modes are views into the caller's str objects, which are borrowed for the whole call
    // and so outlive apply_mode_names. Absent modes stay on these literals.
    std::string_view pressure_mode = "raw", shear_mode = "calibrated", imu_mode = "calibrated";
    if (!arg(given[0], "msg_id", to_uint32, a.msg_id) || !arg(given[1], "dest_id", to_uint8, a.dest_id) ||
        !arg(given[2], "sample_rate_hz", to_uint32, a.sample_rate_hz) ||
        !arg(given[3], "pressure_mode", to_str, pressure_mode) || !arg(given[4], "shear_mode", to_str, shear_mode) ||
        !arg(given[5], "imu_mode", to_str, imu_mode) ||
        !arg(given[6], "pressure_enabled", to_bool, a.pressure_enabled) ||
        !arg(given[7], "shear_enabled", to_bool, a.shear_enabled) ||
        !arg(given[8], "acc_enabled", to_bool, a.acc_enabled) ||
        !arg(given[9], "gyro_enabled", to_bool, a.gyro_enabled) ||
        !arg(given[10], "start_stream", to_bool, a.start_stream)) {
        return nullptr;
    }
    // Mode names are checked only after every conversion has succeeded. An unknown name raises
    // ValueError without an argument prefix. The names are passed as imu, pressure, shear, which
    // differs from the parameter order.
    if (auto applied = proto::apply_mode_names(a, imu_mode, pressure_mode, shear_mode); !applied) {
        PyErr_SetString(PyExc_ValueError, applied.error().message.c_str());
        return nullptr;
    }
    return frame_result(proto::build_request(RequestKind::SensorStreamConfig, a));
}

PyObject* build_set_factory_config_request(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // All six factory fields are required; only dest_id is optional.
    static const Param params[] = {{"msg_id", true},     {"serial_number", true}, {"device_id", true},
                                   {"model_name", true}, {"mac_address", true},   {"factory_key", true},
                                   {"dest_id", false}};
    PyObject* given[7];
    if (!bind_args("build_set_factory_config_request", params, args, nargs, kwnames, given)) return nullptr;
    proto::RequestArgs a;
    // A reference, so the converters below write straight into the nested factory struct inside a.
    proto::FactoryConfig& f = a.factory;
    // to_string copies each string, so the fields do not depend on the borrowed argument objects.
    // Here device_id is an int32 field, unlike the string device ids of the firmware functions.
    if (!arg(given[0], "msg_id", to_uint32, a.msg_id) || !arg(given[1], "serial_number", to_string, f.serial_number) ||
        !arg(given[2], "device_id", to_int32, f.device_id) || !arg(given[3], "model_name", to_string, f.model_name) ||
        !arg(given[4], "mac_address", to_string, f.mac_address) ||
        !arg(given[5], "factory_key", to_string, f.factory_key) || !arg(given[6], "dest_id", to_uint8, a.dest_id)) {
        return nullptr;
    }
    return frame_result(proto::build_request(RequestKind::SetFactoryConfig, a));
}

// ---- calibration -------------------------------------------------------------

bool calibration_args(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                      std::vector<int32_t>& resistances, uint8_t& foot) {
    // device_id here is the foot code, converted to uint8. A value above 255 therefore raises
    // OverflowError before valid_foot ever sees it.
    static const Param params[] = {{"resistances", true}, {"device_id", true}};
    PyObject* given[2];
    // The short-circuit && means given is read only after bind_args has succeeded, and foot is
    // converted only after resistances.
    return bind_args(name, params, args, nargs, kwnames, given) &&
           arg(given[0], "resistances", to_int32_vector, resistances) && arg(given[1], "device_id", to_uint8, foot);
}

PyObject* calibrate_pressure(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::vector<int32_t> resistances;
    uint8_t foot = 0;
    if (!calibration_args("calibrate_pressure", args, nargs, kwnames, resistances, foot)) return nullptr;
    // Only the foot code is checked here. A resistances sequence of any length, even an empty one,
    // is passed on.
    if (!pressure::valid_foot(foot)) {
        PyErr_SetString(PyExc_ValueError, "device_id must be DEVICE_LEFT or DEVICE_RIGHT");
        return nullptr;
    }
    // loads gets one slot per resistance and is handed to calibrate to fill. An empty input gives
    // an empty list.
    std::vector<double> loads(resistances.size());
    pressure::calibrate(resistances, foot, loads);
    // PyList_SET_ITEM steals each float. If a float cannot be made, releasing the partly filled
    // list is allowed, because list deallocation skips the still-null slots.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(loads.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < loads.size(); ++i) {
        PyObject* v = PyFloat_FromDouble(loads[i]);
        if (v == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), v);
    }
    return list;
}

PyObject* derive_shear(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    std::vector<int32_t> resistances;
    uint8_t foot = 0;
    if (!calibration_args("derive_shear", args, nargs, kwnames, resistances, foot)) return nullptr;
    // Input shorter than kPressureChannels, or an invalid foot, is rejected with one shared
    // message. Longer input is accepted.
    if (resistances.size() < pressure::kPressureChannels || !pressure::valid_foot(foot)) {
        PyErr_SetString(PyExc_ValueError, "expected 48 resistance values and a valid device_id");
        return nullptr;
    }
    auto shear = pressure::derive_shear(resistances, foot);
    // The list length follows what derive_shear returned, not the number of resistance values.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(shear.size()));
    if (list == nullptr) return nullptr;
    for (size_t i = 0; i < shear.size(); ++i) {
        // Each entry becomes a three-float tuple in the order force_x, force_y, normal_force.
        // "(ddd)" gives a new tuple, which SET_ITEM steals.
        PyObject* t = Py_BuildValue("(ddd)", shear[i].force_x, shear[i].force_y, shear[i].normal_force);
        if (t == nullptr) {
            Py_DECREF(list);
            return nullptr;
        }
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), t);
    }
    return list;
}

// ---- callbacks ------------------------------------------------------------------

template <CallbackKind Kind>
PyObject* register_cb(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // cb is not checked for being callable. Any object is stored, and None empties the slot.
    static const Param params[] = {{"cb", true}};
    PyObject* given[1];
    if (!bind_args(name, params, args, nargs, kwnames, given)) return nullptr;
    // register_callback takes its own strong reference, so storing the borrowed argument is
    // allowed. It also updates the core slot, so the forwarder is installed or removed here.
    register_callback(Kind, given[0]);
    Py_RETURN_NONE;
}

PyObject* register_ble_write_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return register_cb<CallbackKind::BleWrite>("register_ble_write_callback", args, nargs, kwnames);
}
PyObject* register_device_event_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return register_cb<CallbackKind::DeviceEvent>("register_device_event_callback", args, nargs, kwnames);
}
PyObject* register_dfu_progress_callback(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return register_cb<CallbackKind::DfuProgress>("register_dfu_progress_callback", args, nargs, kwnames);
}

// ---- firmware update and receive path ------------------------------------------

PyObject* start_dfu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Param params[] = {{"device_id", true}, {"firmware", true}};
    PyObject* given[2];
    std::string device_id;
    std::vector<uint8_t> firmware;
    // device_id is checked for NUL before firmware is converted. A NUL byte therefore gives
    // ValueError even when firmware is also invalid.
    if (!bind_args("start_dfu", params, args, nargs, kwnames, given) ||
        !arg(given[0], "device_id", to_string, device_id) || !check_no_nul(device_id) ||
        !arg(given[1], "firmware", to_byte_vector, firmware)) {
        return nullptr;
    }
    // A failure to start is reported as a progress event, never raised.
    (void)c::start_dfu_update(std::move(device_id), std::move(firmware));
    Py_RETURN_NONE;
}

PyObject* start_mock_dfu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Param params[] = {{"device_id", true}};
    PyObject* given[1];
    std::string device_id;
    // Only binding and string conversion are checked here before the id is handed on.
    if (!bind_args("start_mock_dfu", params, args, nargs, kwnames, given) ||
        !arg(given[0], "device_id", to_string, device_id)) {
        return nullptr;
    }
    // A failure to start is logged, as the C export does.
    (void)c::start_mock_dfu(std::move(device_id));
    Py_RETURN_NONE;
}

PyObject* abort_dfu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Param params[] = {{"device_id", true}};
    PyObject* given[1];
    std::string device_id;
    // The NUL check matters because the id reaches the core as a C string. An embedded NUL would
    // cut it short and name another device.
    if (!bind_args("abort_dfu", params, args, nargs, kwnames, given) ||
        !arg(given[0], "device_id", to_string, device_id) || !check_no_nul(device_id)) {
        return nullptr;
    }
    // Returns None whatever the core does with the id, since the call's outcome is not inspected.
    zvis_abort_dfu(device_id.c_str());
    Py_RETURN_NONE;
}

PyObject* feed_received_data(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Param params[] = {{"device_id", true}, {"data", true}};
    PyObject* given[2];
    std::string device_id;
    std::vector<uint8_t> data;
    // Here data is converted before the NUL check on device_id, the reverse of start_dfu. A bad
    // data argument therefore raises TypeError first.
    if (!bind_args("feed_received_data", params, args, nargs, kwnames, given) ||
        !arg(given[0], "device_id", to_string, device_id) || !arg(given[1], "data", to_byte_vector, data) ||
        !check_no_nul(device_id)) {
        return nullptr;
    }
    // Callbacks run inside this call, on this thread, re-entering the
    // interpreter lock that this thread holds.
    zvis_did_receive_data(device_id.c_str(), data.data(), data.size());
    Py_RETURN_NONE;
}

PyObject* parse_foot_side(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static const Param params[] = {{"manufacturer_data", true}};
    PyObject* given[1];
    proto::ManufacturerData data;
    if (!bind_args("parse_foot_side", params, args, nargs, kwnames, given) ||
        !arg(given[0], "manufacturer_data", to_u16_bytes_map, data)) {
        return nullptr;
    }
    // The map was read into a C++ copy, so the dict may change freely once conversion has
    // finished.
    std::optional<uint8_t> side = proto::foot_side_of_manufacturer_data(data);
    if (!side) Py_RETURN_NONE;
    // The side is returned as a plain int, to be compared with DEVICE_LEFT and DEVICE_RIGHT.
    return PyLong_FromLong(*side);
}

// ---- module definition ------------------------------------------------------------

#define ZVIS_FN(name, sig)                                                                     \
    {                                                                                          \
#name, reinterpret_cast < PyCFunction>(reinterpret_cast <void (*)()>(guarded <name>)), \
            METH_FASTCALL | METH_KEYWORDS, sig                                                 \
    }

// Each entry wraps its function in guarded, so no C++ exception reaches the interpreter. The cast
// through void(*)() lets a fastcall function sit in the PyCFunction field. Each doc string starts
// with "name(signature)\n--\n\n", the form CPython reads as __text_signature__. The all-null entry
// ends the table.
PyMethodDef g_functions[] = {
    ZVIS_FN(build_device_info_request, "build_device_info_request(msg_id, dest_id=2)\n--\n\n"),
    ZVIS_FN(build_battery_request, "build_battery_request(msg_id, dest_id=2)\n--\n\n"),
    ZVIS_FN(build_runtime_info_request, "build_runtime_info_request(msg_id, dest_id=2)\n--\n\n"),
    ZVIS_FN(build_sensor_config_request, "build_sensor_config_request(msg_id, dest_id=2)\n--\n\n"),
    ZVIS_FN(build_device_status_request, "build_device_status_request(msg_id, dest_id=2)\n--\n\n"),
    ZVIS_FN(build_enable_sensor_stream_request,
            "build_enable_sensor_stream_request(msg_id, sample_rate_hz, dest_id=2)\n--\n\n"),
    ZVIS_FN(build_sensor_stream_config_request,
            "build_sensor_stream_config_request(msg_id, dest_id=..., sample_rate_hz=..., pressure_mode=\"raw\", "
            "shear_mode=\"calibrated\", imu_mode=\"calibrated\", pressure_enabled=True, shear_enabled=False, "
            "acc_enabled=True, gyro_enabled=True, start_stream=True)\n--\n\n"),
    ZVIS_FN(build_set_sensor_config_request,
            "build_set_sensor_config_request(msg_id, sample_rate_hz, dest_id=2)\n--\n\n"),
    ZVIS_FN(build_start_sensor_stream_request, "build_start_sensor_stream_request(msg_id, dest_id=2)\n--\n\n"),
    ZVIS_FN(build_stop_sensor_stream_request, "build_stop_sensor_stream_request(msg_id, dest_id=2)\n--\n\n"),
    ZVIS_FN(build_get_factory_config_request, "build_get_factory_config_request(msg_id, dest_id=2)\n--\n\n"),
    ZVIS_FN(build_set_factory_config_request,
            "build_set_factory_config_request(msg_id, serial_number, device_id, model_name, mac_address, "
            "factory_key, dest_id=2)\n--\n\n"),
    ZVIS_FN(calibrate_pressure,
            "calibrate_pressure(resistances, device_id)\n--\n\n"
            "Convert resistance values in ohms to calibrated normal load values in newtons."),
    ZVIS_FN(derive_shear,
            "derive_shear(resistances, device_id)\n--\n\n"
            "Derive (force_x, force_y, normal_force) in newtons from resistance values in ohms."),
    ZVIS_FN(register_ble_write_callback, "register_ble_write_callback(cb)\n--\n\n"),
    ZVIS_FN(register_device_event_callback, "register_device_event_callback(cb)\n--\n\n"),
    ZVIS_FN(register_dfu_progress_callback, "register_dfu_progress_callback(cb)\n--\n\n"),
    ZVIS_FN(start_dfu, "start_dfu(device_id, firmware)\n--\n\n"),
    ZVIS_FN(start_mock_dfu, "start_mock_dfu(device_id)\n--\n\n"),
    ZVIS_FN(abort_dfu, "abort_dfu(device_id)\n--\n\n"),
    ZVIS_FN(feed_received_data, "feed_received_data(device_id, data)\n--\n\n"),
    ZVIS_FN(parse_foot_side, "parse_foot_side(manufacturer_data)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};
#undef ZVIS_FN

// An m_size of -1 declares a module without per-module state. Its callback slots and shutdown
// flags live in globals instead.
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "ra_rirave_div", "", -1, nullptr, nullptr, nullptr, nullptr, nullptr};

bool add_str(PyObject* m, const char* name, std::string_view value) {
    // v may be nullptr when creation fails. The next call then returns an error, with the
    // exception already pending.
    PyObject* v = PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
    int rc = PyModule_AddObjectRef(m, name, v);  // fails cleanly on v == nullptr
    // PyModule_AddObjectRef does not steal, so the local reference is dropped whether or not
    // adding succeeded.
    Py_XDECREF(v);
    return rc == 0;
}

bool add_contents(PyObject* m) {
    // PyModule_AddIntConstant returns 0 on success and -1 on failure, so any nonzero result in
    // this chain means failure. add_str returns true on success and is therefore negated.
    if (!add_str(m, "__version__", log::kVersion) || PyModule_AddIntConstant(m, "DEVICE_LEFT", ZVIS_DEVICE_LEFT) ||
        PyModule_AddIntConstant(m, "DEVICE_RIGHT", ZVIS_DEVICE_RIGHT) ||
        PyModule_AddIntConstant(m, "PRESSURE_CHANNELS", static_cast<long>(pressure::kPressureChannels)) ||
        PyModule_AddIntConstant(m, "SHEAR_CHANNELS", static_cast<long>(pressure::kShearChannels)) ||
        PyModule_AddIntConstant(m, "DEFAULT_SAMPLE_RATE_HZ", static_cast<long>(proto::kDefaultSampleRateHz)) ||
        PyModule_AddIntConstant(m, "COMPANY_ID_ZORVIK", proto::kCompanyIdZorvik) ||
        PyModule_AddIntConstant(m, "COMPANY_ID_LEGACY", proto::kCompanyIdLegacy)) {
        return false;
    }
    // The tuple is built once at import from kInsoleManufacturerIds, so Python code cannot alter
    // the ids it holds.
    PyObject* ids = PyTuple_New(static_cast<Py_ssize_t>(proto::kInsoleManufacturerIds.size()));
    if (ids == nullptr) return false;
    for (size_t i = 0; i < proto::kInsoleManufacturerIds.size(); ++i) {
        PyObject* v = PyLong_FromLong(proto::kInsoleManufacturerIds[i]);
        if (v == nullptr) {
            Py_DECREF(ids);
            return false;
        }
        // PyTuple_SET_ITEM steals v and may only fill a fresh tuple. Releasing ids on failure is
        // allowed with slots still null.
        PyTuple_SET_ITEM(ids, static_cast<Py_ssize_t>(i), v);
    }
    // Adding does not steal either, so ids is released right after, whatever rc is.
    int rc = PyModule_AddObjectRef(m, "INSOLE_MANUFACTURER_IDS", ids);
    Py_DECREF(ids);
    if (rc != 0 || !add_str(m, "INSOLE_SERVICE_UUID", proto::kInsoleServiceUuid) ||
        !add_str(m, "INSOLE_TX_UUID", proto::kInsoleTxUuid) || !add_str(m, "INSOLE_RX_UUID", proto::kInsoleRxUuid)) {
        return false;
    }
    // create_stream_parser_type may return nullptr with an exception set. Adding then fails, and
    // Py_XDECREF accepts the null.
    PyObject* parser_type = create_stream_parser_type();
    rc = PyModule_AddObjectRef(m, "StreamParser", parser_type);
    Py_XDECREF(parser_type);
    if (rc != 0) return false;
    // The functions come after the constants and the class.
    return PyModule_AddFunctions(m, g_functions) == 0 && install_exit_hook();
}

}  // namespace
}  // namespace zvis::py

// Any failure after creation releases the partly filled module and returns nullptr with the
// exception pending, so the import raises it. The exit hook is installed last, only once
// everything else has been added.
PyMODINIT_FUNC PyInit_ra_rirave_div(void) {
    PyObject* m = PyModule_Create(&zvis::py::g_module);
    if (m == nullptr) return nullptr;
    if (!zvis::py::add_contents(m)) {
        Py_DECREF(m);
        return nullptr;
    }
    return m;
}

/*
 * Converts Python call arguments into C++ views and converts JSON values in both directions.
 * SamplesArg, FloatOutArg and BytesArg each hold a buffer export, or for SamplesArg a converted
 * copy, and their spans point into it, so a span is usable only while its wrapper lives. Every
 * argument failure raises a TypeError through type_error. A throwing constructor skips its
 * destructor, so each constructor releases any buffer it took before raising. The JSON conversions
 * recurse over containers, with a depth limit on the Python-to-JSON side.
 */
#include "module/convert.hpp"

#include <cmath>

#include <cstring>

namespace py = pybind11;

namespace vorn::py_module {

namespace {

// Only the float32 struct code "f" passes, alone or after one '<', '@' or '=' prefix. So "f" and
// "<f" pass, while ">f", "d" and "e" fail. A null format, which the buffer protocol treats as
// unsigned bytes, is refused.
bool is_float32_format(const char* format) {
    if (!format) return false;
    if (format[0] == '<' || format[0] == '@' || format[0] == '=') ++format;
    return std::strcmp(format, "f") == 0;
}

// Sets the Python error and throws error_already_set, which pybind11 turns back into that
// TypeError. For example: "samples must be a sequence of floats or a float32 buffer, not str".
[[noreturn]] void type_error(const char* name, const char* what, py::handle obj) {
    PyErr_Format(PyExc_TypeError, "%s must be %s, not %s", name, what, Py_TYPE(obj.ptr())->tp_name);
    throw py::error_already_set();
}

}  // namespace

SamplesArg::SamplesArg(py::handle obj, const char* name) {
    PyObject* o = obj.ptr();
    // These are refused up front because bytes and bytearray iterate as integers and would
    // otherwise be read silently as sample values.
    if (PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o))
        type_error(name, "a sequence of floats or a float32 buffer", obj);
    if (PyObject_CheckBuffer(o)) {
        // On success the export pins the buffer, and has_view_ records that the destructor must
        // release it.
        if (PyObject_GetBuffer(o, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) == 0) {
            has_view_ = true;
            // Both the format code and a 4-byte item size are required before the memory is
            // reinterpreted as floats.
            if (is_float32_format(view_.format) && view_.itemsize == 4) {
                span_ = std::span<const float>(static_cast<const float*>(view_.buf),
                                               static_cast<size_t>(view_.len) / sizeof(float));
                return;
            }
            // A buffer of another type, such as float64, is released here and then converted
            // element by element like any other iterable.
            PyBuffer_Release(&view_);
            has_view_ = false;
        } else {
            PyErr_Clear();  // not C-contiguous: convert element by element below
        }
    }
    // Lists and tuples are used as they are, and other iterables are copied into a list. Anything
    // that cannot be iterated yields null.
    py::object seq = py::reinterpret_steal<py::object>(PySequence_Fast(o, ""));
    if (!seq) {
        PyErr_Clear();
        type_error(name, "a sequence of floats or a float32 buffer", obj);
    }
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
    scratch_.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        // Exact floats skip the general conversion. Ints and float subclasses go through
        // PyFloat_AsDouble below.
        if (PyFloat_CheckExact(item)) {
            scratch_[static_cast<size_t>(i)] = static_cast<float>(PyFloat_AS_DOUBLE(item));
            continue;
        }
        const double v = PyFloat_AsDouble(item);  // TypeError for anything but a real number
        // Because -1.0 is a valid sample, only the error indicator tells a failure apart from that
        // value.
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        scratch_[static_cast<size_t>(i)] = static_cast<float>(v);
    }
    // The span points into scratch_, which is why SamplesArg cannot be copied.
    span_ = scratch_;
}

SamplesArg::~SamplesArg() {
    if (has_view_) PyBuffer_Release(&view_);
}

FloatOutArg::FloatOutArg(py::handle obj, const char* name) {
    // Read-only exports, such as bytes, fail here because PyBUF_WRITABLE is requested.
    if (PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_WRITABLE) != 0) {
        PyErr_Clear();
        type_error(name, "a writable C-contiguous float32 buffer", obj);
    }
    if (!is_float32_format(view_.format) || view_.itemsize != 4) {
        // The buffer is released before raising, since a throwing constructor never reaches the
        // destructor.
        PyBuffer_Release(&view_);
        type_error(name, "a writable C-contiguous float32 buffer", obj);
    }
    // For example, a 4000-byte buffer gives a span of 1000 floats.
    span_ = std::span<float>(static_cast<float*>(view_.buf), static_cast<size_t>(view_.len) / sizeof(float));
}

FloatOutArg::~FloatOutArg() { PyBuffer_Release(&view_); }

BytesArg::BytesArg(py::handle obj, const char* name) {
    // The || short-circuits, so text is refused before any buffer is requested. Without
    // PyBUF_FORMAT, any item type is exposed as its raw bytes.
    if (PyUnicode_Check(obj.ptr()) || PyObject_GetBuffer(obj.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
        PyErr_Clear();
        type_error(name, "a bytes-like object", obj);
    }
    span_ = std::span<const uint8_t>(static_cast<const uint8_t*>(view_.buf), static_cast<size_t>(view_.len));
}

BytesArg::~BytesArg() { PyBuffer_Release(&view_); }

namespace {
// A single template serves both ordered_json and json.
template <class J>
py::object to_py(const J& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null: return py::none();
        case nlohmann::json::value_t::boolean: return py::bool_(v.template get<bool>());
        case nlohmann::json::value_t::number_integer: return py::int_(v.template get<int64_t>());
        // Unsigned values keep their full range, so 18446744073709551615 arrives as that int and
        // not as -1.
        case nlohmann::json::value_t::number_unsigned: return py::int_(v.template get<uint64_t>());
        case nlohmann::json::value_t::number_float: return py::float_(v.template get<double>());
        case nlohmann::json::value_t::string: return py::str(v.template get_ref<const std::string&>());
        case nlohmann::json::value_t::array: {
            py::list out(v.size());
            size_t i = 0;
            for (const auto& item : v) out[i++] = to_py(item);
            return std::move(out);
        }
        case nlohmann::json::value_t::object: {
            py::dict out;
            // Keys come in the container's iteration order: insertion order for ordered_json and
            // sorted order for plain json.
            for (auto it = v.begin(); it != v.end(); ++it) out[py::str(it.key())] = to_py(it.value());
            return std::move(out);
        }
        case nlohmann::json::value_t::binary: {
            const auto& b = v.get_binary();
            return py::bytes(reinterpret_cast<const char*>(b.data()), b.size());
        }
        // A discarded value falls out of the switch and becomes None.
        case nlohmann::json::value_t::discarded: break;
    }
    return py::none();
}
}  // namespace

// For ordered_json, so dict keys keep their insertion order.
py::object json_to_py(const nlohmann::ordered_json& value) { return to_py(value); }

namespace {

nlohmann::ordered_json py_to_json_at(py::handle v, int depth) {
    // The top-level value is at depth 0, so a value nested 513 containers deep raises ValueError.
    if (depth > 512) throw py::value_error("value is nested too deeply to convert to JSON");
    if (v.is_none()) return nullptr;
    // Bool must be tested before int because bool is an int subclass; otherwise True would become
    // 1.
    if (PyBool_Check(v.ptr())) return v.ptr() == Py_True;
    if (PyLong_Check(v.ptr())) {
        int overflow = 0;
        const long long i = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
        if (overflow == 0) {
            if (i == -1 && PyErr_Occurred()) throw py::error_already_set();
            return static_cast<int64_t>(i);
        }
        // For example, 2**63 overflows long long but fits uint64 as 9223372036854775808, while
        // 2**64 fails here with OverflowError.
        if (overflow > 0) {
            const unsigned long long u = PyLong_AsUnsignedLongLong(v.ptr());
            if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
            return static_cast<uint64_t>(u);
        }
        // A negative overflow means the value is below the int64 minimum, which has no unsigned
        // fallback.
        PyErr_SetString(PyExc_OverflowError, "integer is too small to convert to JSON");
        throw py::error_already_set();
    }
    if (PyFloat_Check(v.ptr())) {
        const double d = PyFloat_AsDouble(v.ptr());
        // NaN and ±inf are refused because JSON numbers cannot express them.
        if (!std::isfinite(d)) throw py::value_error("a non-finite float has no JSON form");
        return d;
    }
    if (PyUnicode_Check(v.ptr())) return v.cast<std::string>();
    if (PyDict_Check(v.ptr())) {
        nlohmann::ordered_json obj = nlohmann::ordered_json::object();
        for (auto item : py::reinterpret_borrow<py::dict>(v)) {
            // Any non-string key, such as 1, stops the whole conversion.
            if (!PyUnicode_Check(item.first.ptr())) throw py::type_error("JSON object keys must be strings");
            obj[item.first.cast<std::string>()] = py_to_json_at(item.second, depth + 1);
        }
        return obj;
    }
    // Only lists and tuples become arrays; sets and generators reach the TypeError below.
    if (PyList_Check(v.ptr()) || PyTuple_Check(v.ptr())) {
        nlohmann::ordered_json arr = nlohmann::ordered_json::array();
        for (auto item : py::reinterpret_borrow<py::sequence>(v)) arr.push_back(py_to_json_at(item, depth + 1));
        return arr;
    }
    throw py::type_error("values of type " + std::string(Py_TYPE(v.ptr())->tp_name) + " have no JSON form");
}

}  // namespace

// Recursion starts at depth 0.
nlohmann::ordered_json py_to_json(py::handle value) { return py_to_json_at(value, 0); }
// Plain json overload, whose objects come out in sorted key order.
py::object json_to_py(const nlohmann::json& value) { return to_py(value); }

}  // namespace vorn::py_module

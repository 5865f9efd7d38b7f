// Argument and result conversions shared by the Python classes.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn::py_module {

// An integer argument of a fixed width: TypeError for non-integers, OverflowError when
// the value does not fit (a negative value for an unsigned parameter included).
template <class T>
T int_arg(pybind11::handle value, const char* name) {
    if (!PyLong_Check(value.ptr())) {
        PyErr_Format(PyExc_TypeError, "%s must be an integer, not %s", name, Py_TYPE(value.ptr())->tp_name);
        throw pybind11::error_already_set();
    }
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    bool fits = overflow == 0;
    unsigned long long u = 0;
    if (overflow > 0 && !std::numeric_limits<T>::is_signed) {
        u = PyLong_AsUnsignedLongLong(value.ptr());
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
        } else {
            fits = u <= static_cast<unsigned long long>(std::numeric_limits<T>::max());
            if (fits) return static_cast<T>(u);
        }
    }
    if (fits) {
        if constexpr (std::numeric_limits<T>::is_signed) {
            fits = v >= static_cast<long long>(std::numeric_limits<T>::min()) &&
                   v <= static_cast<long long>(std::numeric_limits<T>::max());
        } else {
            fits = v >= 0 && static_cast<unsigned long long>(v) <= std::numeric_limits<T>::max();
        }
    }
    if (!fits) {
        PyErr_Format(PyExc_OverflowError, "%s is out of range", name);
        throw pybind11::error_already_set();
    }
    return static_cast<T>(v);
}

// An argument that must be an instance of a bound class: TypeError otherwise.
template <class T>
const T& config_arg(pybind11::handle value, const char* class_name) {
    if (!pybind11::isinstance<T>(value)) {
        PyErr_Format(PyExc_TypeError, "config must be a %s, not %s", class_name, Py_TYPE(value.ptr())->tp_name);
        throw pybind11::error_already_set();
    }
    return value.cast<const T&>();
}

// Samples given as a C-contiguous float32 buffer (read in place) or as a sequence of
// numbers (converted into `scratch`). Text and raw bytes are refused with TypeError.
class SamplesArg {
public:
    SamplesArg(pybind11::handle obj, const char* name);
    ~SamplesArg();
    SamplesArg(const SamplesArg&) = delete;
    SamplesArg& operator=(const SamplesArg&) = delete;
    std::span<const float> span() const noexcept { return span_; }

private:
    Py_buffer view_{};
    bool has_view_ = false;
    std::vector<float> scratch_;
    std::span<const float> span_;
};

// A writable C-contiguous float32 buffer supplied by the caller.
class FloatOutArg {
public:
    FloatOutArg(pybind11::handle obj, const char* name);
    ~FloatOutArg();
    FloatOutArg(const FloatOutArg&) = delete;
    FloatOutArg& operator=(const FloatOutArg&) = delete;
    std::span<float> span() const noexcept { return span_; }

private:
    Py_buffer view_{};
    std::span<float> span_;
};

// Bytes from any bytes-like object (text refused with TypeError); valid while alive.
class BytesArg {
public:
    BytesArg(pybind11::handle obj, const char* name);
    ~BytesArg();
    BytesArg(const BytesArg&) = delete;
    BytesArg& operator=(const BytesArg&) = delete;
    std::span<const uint8_t> span() const noexcept { return span_; }

private:
    Py_buffer view_{};
    std::span<const uint8_t> span_;
};

// JSON values as Python objects (dicts keep the key order).
pybind11::object json_to_py(const nlohmann::ordered_json& value);
pybind11::object json_to_py(const nlohmann::json& value);

// A Python value as JSON: dicts with string keys (in their iteration order), lists
// and tuples, strings, integers (signed or unsigned 64-bit), finite floats, booleans
// and None. Anything else raises TypeError; an integer beyond 64 bits raises
// OverflowError, a non-finite float ValueError.
nlohmann::ordered_json py_to_json(pybind11::handle value);

}  // namespace vorn::py_module

/*
 * Formats VornError values into messages and raises them as one process-wide Python exception
 * class. vorn_error_type creates that class once. register_error publishes it on the module, and
 * error_from_text sets it as the pending error. The returned error_already_set carries that error
 * for the caller to throw.
 */
#include "module/error.hpp"

namespace py = pybind11;

namespace vorn {

std::string VornError::to_string() const {
    switch (kind) {
        // Token and Crypto errors show their detail text unchanged.
        case Kind::Token:
        case Kind::Crypto: return detail;
        case Kind::InvalidGatewayUrl: return "invalid gateway URL: " + detail;
        case Kind::InvalidAuthorization: return "invalid authorization: " + detail;
        // Several kinds have fixed messages that ignore detail.
        case Kind::InvalidChannel: return "invalid channel; must be in range 0..=63";
        case Kind::CipherAlreadyBound: return "cipher is already bound to another room";
        case Kind::PoolStart: return "failed to start connection pool: " + detail;
        case Kind::PoolShutDown: return "connection pool has been shut down";
        case Kind::RoomClosed: return "room has been closed";
        case Kind::JoinFailed: return "failed to join room: " + detail;
        case Kind::InvalidRpc: return "invalid rpc format: " + detail;
        case Kind::RpcConversion: return "failed to pythonize rpc: " + detail;
    }
    // Reached only for a kind value outside the listed cases.
    return detail;
}

namespace py_module {

py::handle vorn_error_type() {
    // Created lazily and kept for the life of the process (never released, so it
    // survives interpreter teardown ordering).
    static PyObject* type = [] {
        // If creation fails, the throw leaves the static uninitialised, so the next call tries
        // again.
        PyObject* t = PyErr_NewException("vorn_voice.PyVornError", PyExc_Exception, nullptr);
        if (!t) throw py::error_already_set();
        return t;
    }();
    return type;
}

void register_error(py::module_& m) {
    // The module gets its own reference, so the static type reference is never given away.
    m.add_object("VornError", py::reinterpret_borrow<py::object>(vorn_error_type()));
}

py::error_already_set error_from_text(const std::string& text) {
    // Decoded leniently so that no display text can fail to become a message.
    py::object msg = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    // If decoding fails, the resulting Python error is captured instead of the VornError.
    if (!msg) return py::error_already_set();
    PyErr_SetObject(vorn_error_type().ptr(), msg.ptr());
    // Returned rather than thrown, so callers write throw error_from_text(...).
    return py::error_already_set();
}

}  // namespace py_module
}  // namespace vorn

/*
 * Connects C++ to asyncio: it checks whether the interpreter still runs, using the API for the
 * compiled Python version, fetches the caller's running loop, and posts callables to a loop from
 * any thread.
 */
#include "module/async_bridge.hpp"

namespace vorn::py_module {

bool python_alive() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

py::object running_loop() { return py::module_::import("asyncio").attr("get_running_loop")(); }

void call_soon_threadsafe(const py::object& loop, std::function<void()> fn) {
    if (!python_alive()) return;
    py::gil_scoped_acquire gil;
    try {
        // The closed check and the post happen under the same interpreter lock.
        if (loop.attr("is_closed")().cast<bool>()) return;
        loop.attr("call_soon_threadsafe")(py::cpp_function(std::move(fn)));
    } catch (py::error_already_set&) {
        // The loop went away meanwhile: nobody is left to resolve.
    }
}

}  // namespace vorn::py_module

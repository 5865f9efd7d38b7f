// Binds a Python-facing object to the thread that created it. Methods and properties
// of such objects call `check` first; from any other thread it raises RuntimeError
// naming the class, and the object stays usable from its own thread.
#pragma once

#include <pybind11/pybind11.h>

#include <string>
#include <thread>

namespace vorn::py_module {

class ThreadBound {
public:
    ThreadBound() noexcept : owner_(std::this_thread::get_id()) {}

    bool on_owner_thread() const noexcept { return std::this_thread::get_id() == owner_; }

    void check(const char* class_name) const {
        if (!on_owner_thread()) {
            const std::string msg = std::string(class_name) +
                                    " was used from another thread; it can only be used from the thread that created it";
            PyErr_SetString(PyExc_RuntimeError, msg.c_str());
            throw pybind11::error_already_set();
        }
    }

private:
    std::thread::id owner_;
};

}  // namespace vorn::py_module

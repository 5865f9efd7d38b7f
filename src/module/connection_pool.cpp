// VornConnectionPool: the Python owner of a connection pool.
#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>

#include "client_lib/connection_pool/pool.hpp"
#include "module/error.hpp"
#include "module/registry.hpp"

namespace py = pybind11;

namespace vorn::py_module {

namespace {

// An awaitable that is complete from the start and yields `value`.
class ReadyAwaitable {
public:
    explicit ReadyAwaitable(py::object value) : value_(std::move(value)) {}
    py::object value() const { return value_; }

private:
    py::object value_;
};

class PyConnectionPool {
public:
    PyConnectionPool() {
        auto pool = ConnectionPool::create();
        if (!pool) throw to_py_err(VornError{VornError::Kind::PoolStart, pool.error().to_string()});
        pool_ = std::move(*pool);
    }

    // The pool while it is open; raises "connection pool has been shut down" after.
    std::shared_ptr<ConnectionPool> pool() {
        std::lock_guard lock(mu_);
        if (!pool_) throw to_py_err(VornError{VornError::Kind::PoolShutDown, {}});
        return pool_;
    }

    void shutdown() {
        std::shared_ptr<ConnectionPool> pool;
        {
            std::lock_guard lock(mu_);
            pool.swap(pool_);
        }
        if (!pool) return;
        // The runtime's tasks may need the interpreter lock to resolve Python awaitables:
        // never hold it while waiting for the thread.
        py::gil_scoped_release nogil;
        pool->shutdown();
        pool.reset();
    }

    bool is_shut_down() {
        std::lock_guard lock(mu_);
        return !pool_;
    }

private:
    std::mutex mu_;
    std::shared_ptr<ConnectionPool> pool_;
};

}  // namespace

void bind_connection_pool(py::module_& m) {
    py::class_<ReadyAwaitable> awaitable(m, "_ReadyAwaitable", py::module_local());
    awaitable
        .def("__await__", [](py::object self) { return self; })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](const ReadyAwaitable& self) -> py::object {
            PyErr_SetObject(PyExc_StopIteration, py::make_tuple(self.value()).ptr());
            throw py::error_already_set();
        })
        .def("send", [](const ReadyAwaitable& self, py::handle) -> py::object {
            PyErr_SetObject(PyExc_StopIteration, py::make_tuple(self.value()).ptr());
            throw py::error_already_set();
        });
    // The helper class must not become a module attribute; it is kept alive for the
    // life of the process instead (its registration ends with the type object).
    new py::object(awaitable);  // intentionally never released
    py::delattr(m, "_ReadyAwaitable");

    py::class_<PyConnectionPool>(m, "VornConnectionPool",
                                 "VORN connection pool for managing room connections.\n\n"
                                 "Supports async context manager for automatic cleanup:\n\n"
                                 "    async with VornConnectionPool() as pool:\n"
                                 "        room = pool.join_room(gateway, token)\n"
                                 "        own_peer_id, room_id, customer = await room.joined()\n")
        .def(py::init<>(), "Create a new connection pool with its own runtime thread.")
        .def("shutdown", &PyConnectionPool::shutdown, "Shut down the connection pool and all rooms.")
        .def(
            "__aenter__", [](py::object self) { return ReadyAwaitable(self); },
            "__aenter__($self)\n--\n\nReturns an awaitable resolving to the pool itself "
            "(typing.Awaitable[VornConnectionPool]).")
        .def(
            "__aexit__",
            [](PyConnectionPool& self, py::handle, py::handle, py::handle) {
                self.shutdown();
                return ReadyAwaitable(py::bool_(false));
            },
            py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
            "__aexit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\nShuts the pool down and returns an awaitable "
            "resolving to False (typing.Awaitable[bool]), so exceptions propagate.");
}

}  // namespace vorn::py_module

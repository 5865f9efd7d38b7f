// VornConnectionPool: the Python owner of a connection pool.
#include <pybind11/pybind11.h>

#include <memory>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client_lib/connection_pool/pool.hpp"
#include "client_lib/room/filter.hpp"
#include "common/uri.hpp"
#include "module/convert.hpp"
#include "module/error.hpp"
#include "module/registry.hpp"
#include "module/room.hpp"

namespace py = pybind11;

namespace vorn::py_module {

namespace {

// An awaitable that is complete from the start and yields `value`.
class ReadyAwaitable {
public:
    // Holds the result of the await. The __next__ and send bindings end the iteration at once by
    // raising StopIteration with it.
    explicit ReadyAwaitable(py::object value) : value_(std::move(value)) {}
    py::object value() const { return value_; }

private:
    py::object value_;
};

// Platform identifiers every join hello ends with.
constexpr const char* kPlatformIdentifier = "vorn-2.0.0";

// Builds the JSON text that join_room parses. A non-None authorization wins: a str is used as is,
// anything else goes through py_to_json, and the other fields are ignored. Otherwise a token is
// required, and keys keep insertion order, for example {"token":"t","room_id":"r"}.
std::string authorization_text(py::handle token, py::handle room_name, py::handle user_data, py::handle parameters,
                               py::handle channel_masks, py::handle authorization) {
    if (!authorization.is_none()) {
        if (PyUnicode_Check(authorization.ptr())) return authorization.cast<std::string>();
        return py_to_json(authorization).dump();
    }
    if (token.is_none()) throw py::type_error("join_room() needs either `token` or `authorization`");
    nlohmann::ordered_json j;
    j["token"] = token.cast<std::string>();
    if (!room_name.is_none()) j["room_id"] = room_name.cast<std::string>();
    if (!user_data.is_none()) j["user_data"] = py_to_json(user_data);
    if (!parameters.is_none()) {
        if (!PyDict_Check(parameters.ptr())) throw py::type_error("parameters must be a dict");
        j["parameters"] = py_to_json(parameters);
    }
    if (!channel_masks.is_none()) {
        if (!PyDict_Check(channel_masks.ptr())) throw py::type_error("channel_masks must be a dict");
        // Turns the dict into an array of [peer id, mask] pairs, so {0: 3} becomes [[0,3]]. Each
        // key is read as a uint32_t and each value as a uint64_t.
        nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
        for (auto item : py::reinterpret_borrow<py::dict>(channel_masks))
            pairs.push_back({int_arg<uint32_t>(item.first, "peer id"), int_arg<uint64_t>(item.second, "mask")});
        j["channel_masks"] = std::move(pairs);
    }
    return j.dump();
}

// Owns the pool behind mu_. At shutdown, pool_ becomes null. Each operation copies the shared_ptr
// through pool(), which keeps the pool object alive for that call even if shutdown runs meanwhile.
class PyConnectionPool {
public:
    PyConnectionPool() {
        auto pool = ConnectionPool::create();
        // A creation failure is raised as a PoolStart error carrying the pool's own message.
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
            // The swap leaves pool_ null under the lock. A second shutdown, for example shutdown()
            // followed by __aexit__, then finds nothing and returns.
            pool.swap(pool_);
        }
        if (!pool) return;
        // The runtime's tasks may need the interpreter lock to resolve Python awaitables:
        // never hold it while waiting for the thread.
        py::gil_scoped_release nogil;
        // This may block until the runtime thread finishes. The reset then drops this last local
        // reference while the interpreter lock is still released.
        pool->shutdown();
        pool.reset();
    }

    py::object join_room(py::handle gateway, py::handle token, py::handle room_name, py::handle user_data,
                                      py::handle parameters, py::handle channel_masks, py::handle cipher,
                                      py::handle authorization) {
        // Taken first, so a shut-down pool raises before any argument is checked.
        auto held = pool();
        if (!cipher.is_none()) throw py::type_error("cipher must be None: end-to-end encryption is not available yet");
        const auto text = authorization_text(token, room_name, user_data, parameters, channel_masks, authorization);
        // A parse failure becomes InvalidAuthorization with the parser's message.
        auto hello = parse_authorization(text);
        if (!hello) throw to_py_err(VornError{VornError::Kind::InvalidAuthorization, hello.error().to_string()});
        // Appended after parsing, so these follow whatever identifiers parsing put in the list.
        hello->platform_identifiers.push_back(kPlatformIdentifier);
        // The order is OS first, for example "linux-x86_64", unlike kPlatform, which puts the
        // architecture first.
        hello->platform_identifiers.push_back(std::string(kOs) + "-" + kArch);

        std::string url = gateway.cast<std::string>();
        if (url.find("://") == std::string::npos) url = "https://" + url;
        // Parsing only validates the URL. The string as built above, not the normalised Uri text,
        // is what gets passed on.
        if (auto parsed = Uri::parse(url); !parsed)
            throw to_py_err(VornError{VornError::Kind::InvalidGatewayUrl, parsed.error().to_string()});
        return join_py_room(held, std::move(url), std::move(*hello));
    }

    // True after shutdown, whether it came through shutdown() or __aexit__.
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
    // module_local keeps this registration private to the extension module.
    py::class_<ReadyAwaitable> awaitable(m, "_ReadyAwaitable", py::module_local());
    awaitable
        .def("__await__", [](py::object self) { return self; })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](const ReadyAwaitable& self) -> py::object {
            // The value is wrapped in a one-tuple, so StopIteration.value is exactly the value,
            // even when the value is itself a tuple.
            PyErr_SetObject(PyExc_StopIteration, py::make_tuple(self.value()).ptr());
            // Hands the Python error that was just set back through pybind11 to the awaiting code.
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

    // The Python-facing pool class. Its async context manager methods return ready awaitables, so
    // nothing is suspended on entry or exit.
    py::class_<PyConnectionPool>(m, "VornConnectionPool",
                                 "VORN connection pool for managing room connections.\n\n"
                                 "Supports async context manager for automatic cleanup:\n\n"
                                 "    async with VornConnectionPool() as pool:\n"
                                 "        room = pool.join_room(gateway, token)\n"
                                 "        own_peer_id, room_id, customer = await room.joined()\n")
        .def(py::init<>(), "Create a new connection pool with its own runtime thread.")
        .def("join_room", &PyConnectionPool::join_room, py::arg("gateway"), py::arg("token") = py::none(),
             py::arg("room_name") = py::none(), py::arg("user_data") = py::none(), py::arg("parameters") = py::none(),
             py::arg("channel_masks") = py::none(), py::arg("cipher") = py::none(),
             py::arg("authorization") = py::none(),
             "Join a room on the VORN server.\n\n"
             "Either pass the individual fields, or a complete authorization as `authorization` (a JSON string or "
             "dict in the shape of the authorization JSON), in which case the other fields are ignored.\n\n"
             "Args:\n"
             "    gateway: The gateway URL, e.g. \"gateway.example.invalid\" or \"https://gateway.example.invalid:8443\"\n"
             "    token: JWT authentication token\n"
             "    room_name: Room to join when the token allows several\n"
             "    user_data: Initial peer user data, anything JSON-serializable\n"
             "    parameters: Additional join parameters as a dict\n"
             "    channel_masks: Mapping of peer ID to channel bitmask; peer ID 0 is the default for all peers\n"
             "    cipher: Cipher for end-to-end encryption\n"
             "    authorization: Complete authorization as JSON string or dict, replacing the fields above\n\n"
             "Returns:\n"
             "    An VornRoom instance; await room.joined() for the connection to be established")
        .def("shutdown", &PyConnectionPool::shutdown, "Shut down the connection pool and all rooms.")
        .def(
            "__aenter__", [](py::object self) { return ReadyAwaitable(self); },
            "__aenter__($self)\n--\n\nReturns an awaitable resolving to the pool itself "
            "(typing.Awaitable[VornConnectionPool]).")
        .def(
            "__aexit__",
            [](PyConnectionPool& self, py::handle, py::handle, py::handle) {
                // The shutdown runs and finishes during the __aexit__ call itself, before the
                // awaitable is returned.
                self.shutdown();
                return ReadyAwaitable(py::bool_(false));
            },
            py::arg("_exc_type"), py::arg("_exc_val"), py::arg("_exc_tb"),
            "__aexit__($self, _exc_type, _exc_val, _exc_tb)\n--\n\nShuts the pool down and returns an awaitable "
            "resolving to False (typing.Awaitable[bool]), so exceptions propagate.");
}

}  // namespace vorn::py_module

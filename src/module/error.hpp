// The module's single exception class and the one rule that turns any internal
// error into it: a VornError whose message is exactly the error's display text.
#pragma once

#include <pybind11/pybind11.h>

#include <concepts>
#include <string>
#include <string_view>
#include <utility>

namespace vorn {

// Module-level error kinds with their fixed display texts.
struct VornError {
    enum class Kind {
        Token, Crypto, InvalidGatewayUrl, InvalidAuthorization, InvalidChannel, CipherAlreadyBound,
        PoolStart, PoolShutDown, RoomClosed, JoinFailed, InvalidRpc, RpcConversion,
    };
    Kind kind;
    std::string detail;  // the carried error's text, where the kind carries one

    std::string to_string() const;
};

template <class E>
concept HasToString = requires(const E& e) {
    { e.to_string() } -> std::convertible_to<std::string>;
};

template <class E>
std::string display_text(const E& e) {
    if constexpr (HasToString<E>) {
        return std::string(e.to_string());
    } else {
        return std::string(std::string_view(e));
    }
}

namespace py_module {

// The exception class (created once per process, on first use).
pybind11::handle vorn_error_type();

// Binds the exception class into the module as `VornError`.
void register_error(pybind11::module_& m);

// Sets a pending VornError carrying `text` and returns the exception to throw.
pybind11::error_already_set error_from_text(const std::string& text);

}  // namespace py_module

// The one conversion used by every Python-facing operation: `throw to_py_err(e);`
template <class E>
pybind11::error_already_set to_py_err(const E& e) {
    return py_module::error_from_text(display_text(e));
}

}  // namespace vorn

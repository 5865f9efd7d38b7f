// A small expected-style result type: errors are values with fixed display texts.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn {

// Carries an error on its way into a Result; because Result picks its error alternative from this
// wrapper, a value and an error of the same type never clash.
template <class E>
struct Err {
    E error;
};

// Decaying the argument type lets err(TlsError{...}) and err(some_lvalue) both yield
// Err<TlsError>.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
    return Err<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
public:
    using value_type = T;
    using error_type = E;

    // Construction by index keeps value and error apart even when T and E are the same type.
    Result(const T& v) : v_(std::in_place_index<0>, v) {}
    Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
    // Accepts any Err<G> whose payload can build E. This is how VORN_TRY and VORN_TRY_LET pass a
    // callee's error up to a caller whose error type differs but is constructible from it.
    template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
    Result(Err<G>&& e) : v_(std::in_place_index<1>, std::move(e.error)) {}
    template <class G, class = std::enable_if_t<std::is_constructible_v<E, const G&>>>
    Result(const Err<G>& e) : v_(std::in_place_index<1>, e.error) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // std::get throws std::bad_variant_access when the other alternative is held, so value() on an
    // error and error() on a value both throw; check has_value() first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // The rvalue overloads move the payload out, as VORN_TRY_LET does with
    // std::move(result).value().
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }
    E&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, E> v_;
};

// With no value to hold, success is an empty optional, so a default-constructed Result<void, E>
// means success.
template <class E>
class [[nodiscard]] Result<void, E> {
public:
    using value_type = void;
    using error_type = E;

    Result() = default;
    template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
    Result(Err<G>&& e) : e_(std::move(e.error)) {}
    template <class G, class = std::enable_if_t<std::is_constructible_v<E, const G&>>>
    Result(const Err<G>& e) : e_(e.error) {}

    bool has_value() const noexcept { return !e_.has_value(); }
    explicit operator bool() const noexcept { return has_value(); }
    // Dereferencing the optional is unchecked, so error() may only be called after has_value()
    // returned false.
    E& error() & { return *e_; }
    const E& error() const& { return *e_; }
    E&& error() && { return std::move(*e_); }

private:
    std::optional<E> e_;
};

// Propagates the error of a result expression, converting it to the caller's error type.
#define VORN_TRY(expr)                                         \
    do {                                                       \
        auto&& vorn_try_r_ = (expr);                           \
        if (!vorn_try_r_) return ::vorn::err(std::move(vorn_try_r_).error()); \
    } while (0)

// Declares `name` from a result expression's value, or propagates its error.
#define VORN_TRY_LET(name, expr)                               \
    auto name##_result_ = (expr);                              \
    if (!name##_result_) return ::vorn::err(std::move(name##_result_).error()); \
    auto name = std::move(name##_result_).value()

}  // namespace vorn

// A value that is either a single T or a list of T, as JSON and MessagePack forms
// allow: `"a"` versus `["a", "b"]`. A single value and a one-element list are
// different values; equality keeps them apart.
#pragma once

#include <nlohmann/json.hpp>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "common/result.hpp"

namespace vorn {

template <class T>
class OneOrMany {
public:
    using value_type = T;

    OneOrMany() : v_(std::in_place_index<1>) {}  // an empty list

    // Named constructors, so that T may itself be a list type.
    static OneOrMany one(T v) { return OneOrMany(std::in_place_index<0>, std::move(v)); }
    static OneOrMany many(std::vector<T> v) { return OneOrMany(std::in_place_index<1>, std::move(v)); }

    bool is_one() const noexcept { return v_.index() == 0; }
    bool is_many() const noexcept { return v_.index() == 1; }

    // The held values in order: one element for the single form.
    std::span<const T> items() const noexcept {
        if (const T* one = std::get_if<0>(&v_)) return {one, 1};
        const std::vector<T>& many = std::get<1>(v_);
        return {many.data(), many.size()};
    }
    size_t size() const noexcept { return items().size(); }
    bool empty() const noexcept { return items().empty(); }

    bool contains(const T& x) const {
        const auto s = items();
        return std::find(s.begin(), s.end(), x) != s.end();
    }

    friend bool operator==(const OneOrMany&, const OneOrMany&) = default;

private:
    template <size_t I, class V>
    OneOrMany(std::in_place_index_t<I> i, V&& v) : v_(i, std::forward<V>(v)) {}

    std::variant<T, std::vector<T>> v_;
};

inline constexpr std::string_view kOneOrManyMismatch = "data did not match any variant of untagged enum OneOrMany";

// Reads a JSON value as OneOrMany<T>: the single form is tried first, then a list.
// `read` maps one JSON value to Result<T, E>. When neither form reads, the error is E
// made from the text kOneOrManyMismatch.
template <class T, class E, class Read>
Result<OneOrMany<T>, E> read_one_or_many(const nlohmann::json& j, Read&& read) {
    const auto mismatch = [] {
        if constexpr (std::is_constructible_v<E, std::string>) return E(std::string(kOneOrManyMismatch));
        else return E{std::string(kOneOrManyMismatch)};
    };
    Result<T, E> single = read(j);
    if (single) return OneOrMany<T>::one(std::move(single).value());
    if (!j.is_array()) return err(mismatch());
    std::vector<T> many;
    many.reserve(j.size());
    for (const nlohmann::json& item : j) {
        Result<T, E> r = read(item);
        if (!r) return err(mismatch());
        many.push_back(std::move(r).value());
    }
    return OneOrMany<T>::many(std::move(many));
}

// Writes the single form as the bare value and the list form as an array.
template <class T, class Write>
nlohmann::ordered_json write_one_or_many(const OneOrMany<T>& v, Write&& write) {
    if (v.is_one()) return write(v.items()[0]);
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const T& item : v.items()) arr.push_back(write(item));
    return arr;
}

}  // namespace vorn

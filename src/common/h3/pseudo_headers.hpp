// The headers of one HTTP/3 message: the six pseudo-headers a WebTransport exchange
// uses, kept apart in fixed slots, and the ordinary headers in a map that keeps
// arrival order and allows several values per name.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vorn::h3 {

class PseudoHeaders {
public:
    enum class Slot : size_t { Method, Scheme, Authority, Path, Protocol, Status };
    static constexpr size_t kCount = 6;
    // ":method", ":scheme", ":authority", ":path", ":protocol", ":status".
    static constexpr std::array<std::string_view, kCount> kNames{":method", ":scheme", ":authority",
                                                                ":path",   ":protocol", ":status"};

    // The slot of a pseudo-header name, or nothing for any other name.
    static std::optional<Slot> slot_of(std::string_view name) noexcept;

    const std::optional<std::string>& get(Slot s) const noexcept { return values_[static_cast<size_t>(s)]; }
    void set(Slot s, std::string value) { values_[static_cast<size_t>(s)] = std::move(value); }
    void clear(Slot s) noexcept { values_[static_cast<size_t>(s)].reset(); }

    const std::optional<std::string>& method() const noexcept { return get(Slot::Method); }
    const std::optional<std::string>& scheme() const noexcept { return get(Slot::Scheme); }
    const std::optional<std::string>& authority() const noexcept { return get(Slot::Authority); }
    const std::optional<std::string>& path() const noexcept { return get(Slot::Path); }
    const std::optional<std::string>& protocol() const noexcept { return get(Slot::Protocol); }
    const std::optional<std::string>& status() const noexcept { return get(Slot::Status); }

    // The present ones as (name, value), in slot order.
    std::vector<std::pair<std::string_view, std::string_view>> present() const;
    bool empty() const noexcept;

    friend bool operator==(const PseudoHeaders&, const PseudoHeaders&) = default;

private:
    std::array<std::optional<std::string>, kCount> values_;
};

// Ordinary headers: names in first-arrival order, each with its values in arrival
// order. Iterating visits each name once with all its values.
class HeaderMap {
public:
    struct Entry {
        std::string name;
        std::vector<std::string> values;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    void append(std::string name, std::string value);
    // The first value of `name`, or nothing.
    const std::string* get(std::string_view name) const noexcept;
    // All values of `name` (empty when absent).
    const std::vector<std::string>& get_all(std::string_view name) const noexcept;

    // Number of distinct names.
    size_t size() const noexcept { return entries_.size(); }
    bool empty() const noexcept { return entries_.empty(); }
    auto begin() const noexcept { return entries_.begin(); }
    auto end() const noexcept { return entries_.end(); }

    friend bool operator==(const HeaderMap& a, const HeaderMap& b) { return a.entries_ == b.entries_; }

private:
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    std::vector<Entry> entries_;
    std::unordered_map<std::string, size_t, Hash, std::equal_to<>> index_;  // name -> entry
};

// A decoded field section: the pseudo-headers and the ordinary headers.
struct Headers {
    PseudoHeaders pseudo;
    HeaderMap fields;
    friend bool operator==(const Headers&, const Headers&) = default;
};

}  // namespace vorn::h3

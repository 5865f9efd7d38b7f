/*
 * Implements the pseudo-header slot lookups and the ordered header map. slot_of scans kNames
 * linearly, and HeaderMap keeps entries_ in first-arrival order, with index_ mapping each name to
 * its position there.
 */
#include "common/h3/pseudo_headers.hpp"

#include <algorithm>

namespace vorn::h3 {

std::optional<PseudoHeaders::Slot> PseudoHeaders::slot_of(std::string_view name) noexcept {
    for (size_t i = 0; i < kCount; ++i) {
        if (kNames[i] == name) return static_cast<Slot>(i);
    }
    return std::nullopt;
}

std::vector<std::pair<std::string_view, std::string_view>> PseudoHeaders::present() const {
    std::vector<std::pair<std::string_view, std::string_view>> out;
    for (size_t i = 0; i < kCount; ++i) {
        if (values_[i]) out.emplace_back(kNames[i], *values_[i]);
    }
    return out;
}

bool PseudoHeaders::empty() const noexcept {
    return std::none_of(values_.begin(), values_.end(), [](const auto& v) { return v.has_value(); });
}

void HeaderMap::append(std::string name, std::string value) {
    // A repeated name only extends its existing entry, so entries_ keeps the order in which names
    // first arrived.
    if (auto it = index_.find(name); it != index_.end()) {
        entries_[it->second].values.push_back(std::move(value));
        return;
    }
    // The index is recorded before the push, so entries_.size() is the new entry's position.
    index_.emplace(name, entries_.size());
    entries_.push_back(Entry{std::move(name), {std::move(value)}});
}

const std::string* HeaderMap::get(std::string_view name) const noexcept {
    const auto& values = get_all(name);
    return values.empty() ? nullptr : &values.front();
}

const std::vector<std::string>& HeaderMap::get_all(std::string_view name) const noexcept {
    // The shared empty vector lets an absent name return a reference without allocating, and it
    // lives for the whole program.
    static const std::vector<std::string> kNone;
    auto it = index_.find(name);
    return it == index_.end() ? kNone : entries_[it->second].values;
}

}  // namespace vorn::h3

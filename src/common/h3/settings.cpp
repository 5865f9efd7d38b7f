/*
 * Encodes, decodes, sizes and prints HTTP/3 SETTINGS through one table that pairs each identifier
 * with a log name and a pointer to its Settings member. Every operation walks that table in order,
 * so the table fixes the write order and the print order. Adding a setting takes a member, an
 * entry and a larger array size.
 */
#include "common/h3/settings.hpp"

#include <array>
#include <cinttypes>
#include <cstdio>

namespace vorn::h3 {

namespace {

// One known setting: its wire identifier, its name in to_string, and the Settings member that
// holds its value.
struct Field {
    uint64_t id;
    const char* name;
    uint64_t Settings::*member;
};

constexpr std::array<Field, 8> kFields{{
    {setting_id::kQpackMaxTableCapacity, "qpack_max_table_capacity", &Settings::qpack_max_table_capacity},
    {setting_id::kMaxFieldSectionSize, "max_field_section_size", &Settings::max_field_section_size},
    {setting_id::kQpackBlockedStreams, "qpack_blocked_streams", &Settings::qpack_blocked_streams},
    {setting_id::kEnableConnectProtocol, "enable_connect_protocol", &Settings::enable_connect_protocol},
    {setting_id::kH3Datagram, "h3_datagram", &Settings::h3_datagram},
    {setting_id::kH3DatagramDraft4, "h3_datagram_draft4", &Settings::h3_datagram_draft4},
    {setting_id::kEnableWebTransportDraft4, "enable_webtransport_draft4", &Settings::enable_webtransport_draft4},
    {setting_id::kWebTransportMaxSessions, "webtransport_max_sessions", &Settings::webtransport_max_sessions},
}};

}  // namespace

std::string SettingsError::to_string() const {
    if (kind == Kind::Invalid) return "invalid format";
    char buf[48];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64 " was repeated", identifier);
    return buf;
}

Settings Settings::client() noexcept {
    Settings s;
    s.enable_connect_protocol = 1;
    s.h3_datagram = 1;
    s.h3_datagram_draft4 = 1;
    s.enable_webtransport_draft4 = 1;
    s.webtransport_max_sessions = 1;
    return s;
}

size_t Settings::size() const noexcept {
    size_t n = 0;
    for (const Field& f : kFields) {
        const uint64_t v = this->*f.member;
        // Zero fields are skipped, as in encode. Example: client() sets five fields, 2 + 2 + 5 + 5
        // + 9 = 23 bytes, where the last identifier is above 2^30 and takes 8 bytes.
        if (v == 0) continue;
        // A value beyond the varint range makes `encode` fail; count what it would need.
        n += *varint_size(f.id) + varint_size(v).value_or(8);
    }
    return n;
}

Result<void, VarIntBoundsExceeded> Settings::encode(std::vector<uint8_t>& out) const {
    // Every value is checked before anything is written, so a failure leaves `out` untouched
    // rather than holding part of the pairs.
    for (const Field& f : kFields) {
        if (!varint_size(this->*f.member)) return err(VarIntBoundsExceeded{});
    }
    for (const Field& f : kFields) {
        const uint64_t v = this->*f.member;
        if (v == 0) continue;
        VORN_TRY(encode_varint(f.id, out));
        VORN_TRY(encode_varint(v, out));
    }
    return {};
}

Result<Settings, SettingsError> Settings::decode(std::span<const uint8_t> payload) {
    Settings s;
    // Indexed in parallel with kFields; it lets a repeated known identifier be caught.
    std::array<bool, kFields.size()> seen{};
    size_t pos = 0;
    while (pos < payload.size()) {
        auto id = decode_varint(payload, pos);
        if (!id) return err(SettingsError::invalid());
        auto value = decode_varint(payload, pos);
        if (!value) return err(SettingsError::invalid());
        // An identifier that matches no entry is dropped after its value has been consumed. An
        // explicit value of 0 stays indistinguishable from an absent setting.
        for (size_t i = 0; i < kFields.size(); ++i) {
            if (kFields[i].id != *id) continue;
            if (seen[i]) return err(SettingsError::repeated(*id));
            seen[i] = true;
            s.*kFields[i].member = *value;
        }
    }
    // An empty payload yields all-zero settings.
    return s;
}

std::string Settings::to_string() const {
    std::string out = "Settings { ";
    for (size_t i = 0; i < kFields.size(); ++i) {
        if (i > 0) out += ", ";
        out += kFields[i].name;
        out += ": ";
        // Zero fields are printed too, unlike in encode.
        out += std::to_string(this->*kFields[i].member);
    }
    out += " }";
    return out;
}

}  // namespace vorn::h3

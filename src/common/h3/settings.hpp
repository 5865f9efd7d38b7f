// HTTP/3 SETTINGS (RFC 9114 section 7.2.4): the eight values a room connection knows,
// 0 meaning absent, in the order they are written.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/h3/varint.hpp"
#include "common/result.hpp"

namespace vorn::h3 {

namespace setting_id {
inline constexpr uint64_t kQpackMaxTableCapacity = 0x01;
inline constexpr uint64_t kMaxFieldSectionSize = 0x06;
inline constexpr uint64_t kQpackBlockedStreams = 0x07;
inline constexpr uint64_t kEnableConnectProtocol = 0x08;
inline constexpr uint64_t kH3Datagram = 0x33;
inline constexpr uint64_t kH3DatagramDraft4 = 0xFFD277;
inline constexpr uint64_t kEnableWebTransportDraft4 = 0x2B603742;
inline constexpr uint64_t kWebTransportMaxSessions = 0xC671706A;
}  // namespace setting_id

struct SettingsError {
    enum class Kind { Invalid, Repeated };
    Kind kind = Kind::Invalid;
    uint64_t identifier = 0;  // for Repeated

    static SettingsError invalid() { return {Kind::Invalid, 0}; }
    static SettingsError repeated(uint64_t id) { return {Kind::Repeated, id}; }
    // "invalid format", or "0x33 was repeated".
    std::string to_string() const;
    friend bool operator==(const SettingsError&, const SettingsError&) = default;
};

struct Settings {
    uint64_t qpack_max_table_capacity = 0;
    uint64_t max_field_section_size = 0;
    uint64_t qpack_blocked_streams = 0;
    uint64_t enable_connect_protocol = 0;
    uint64_t h3_datagram = 0;
    uint64_t h3_datagram_draft4 = 0;
    uint64_t enable_webtransport_draft4 = 0;
    uint64_t webtransport_max_sessions = 0;

    // What the client sends: extended CONNECT, datagrams (final and draft 4),
    // WebTransport draft 4 with one session; no dynamic QPACK table.
    static Settings client() noexcept;

    // Whether the peer can take HTTP/3 datagrams (either form).
    bool datagrams_enabled() const noexcept { return h3_datagram == 1 || h3_datagram_draft4 == 1; }

    // Number of bytes `encode` writes.
    size_t size() const noexcept;
    // Appends identifier/value pairs for every non-zero field, in field order.
    Result<void, VarIntBoundsExceeded> encode(std::vector<uint8_t>& out) const;
    // Reads identifier/value pairs until `payload` is exhausted; unknown identifiers
    // are ignored, a known one given twice is Repeated.
    static Result<Settings, SettingsError> decode(std::span<const uint8_t> payload);

    // "Settings { qpack_max_table_capacity: 0, ... }" for logs.
    std::string to_string() const;

    friend bool operator==(const Settings&, const Settings&) = default;
};

}  // namespace vorn::h3

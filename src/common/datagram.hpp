// Media datagrams: the bytes of one voice or unreliable-socket QUIC datagram.
//
// Layout after the one-byte HTTP/3 datagram stream id (which callers handle):
//   type (positive fixint: 0 media-only, 1 audio, 2 socket, 3..127 unknown)
//   media header (types 0, 1): peer id, array of positions
//   audio content (type 1): map {1: seq, 2: time point, [3: true], 4: bin payload}
//   socket header (type 2): address, priority, label; then the raw payload
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "common/codec.hpp"
#include "common/ids.hpp"
#include "common/position.hpp"
#include "common/result.hpp"

namespace vorn {

struct MediaHeader {
    PeerId peer_id = 0;
    Positions positions;
    friend bool operator==(const MediaHeader&, const MediaHeader&) = default;
};

struct AudioContent {
    std::span<const uint8_t> payload;  // one Opus packet, borrowed
    uint32_t sequence_number = 0;
    uint32_t time_point = 0;  // 1/90000 s
    uint32_t ssrc_id = 0;     // reserved: never carried on the wire
    bool is_end_of_spurt = false;
};

struct SocketHeader {
    uint64_t address = 0;  // packed socket address
    int32_t priority = 0;  // must not be negative when written
    int32_t label = 0;     // must not be negative when written
    friend bool operator==(const SocketHeader&, const SocketHeader&) = default;
};

enum class DatagramType : uint8_t { MediaOnly = 0, Audio = 1, Socket = 2 };

struct DatagramHeader {
    struct MediaOnly { MediaHeader media; };
    struct Audio { MediaHeader media; };
    struct Socket { SocketHeader socket; };
    struct Unknown {
        uint8_t type = 3;
        std::optional<MediaHeader> media;  // set when a media header could be read
    };
    std::variant<MediaOnly, Audio, Socket, Unknown> v;

    // The media header of the media-only and audio kinds.
    const MediaHeader* media() const noexcept;
};

struct Datagram {
    struct MediaOnly { MediaHeader media; };
    struct Audio { MediaHeader media; AudioContent content; };
    struct Socket { SocketHeader socket; std::span<const uint8_t> payload; };
    struct Unknown { uint8_t type = 3; std::optional<MediaHeader> media; };
    std::variant<MediaOnly, Audio, Socket, Unknown> v;
};

struct DeserializationError {
    enum class Kind { IO, Invalid, NumValueRead, ValueRead, InvalidChannel };
    Kind kind;
    std::string text;  // the display text

    static DeserializationError io(const msgpack::IoError& e) { return {Kind::IO, e.to_string()}; }
    static DeserializationError invalid(const char* what) { return {Kind::Invalid, what}; }
    static DeserializationError num(const msgpack::NumValueReadError& e) { return {Kind::NumValueRead, e.to_string()}; }
    static DeserializationError value(const msgpack::ValueReadError& e) { return {Kind::ValueRead, e.to_string()}; }
    static DeserializationError invalid_channel() { return {Kind::InvalidChannel, "invalid channel"}; }

    const std::string& to_string() const noexcept { return text; }
};

struct UnknownDatagramTypeError {
    std::string to_string() const { return "unknown datagram type cannot be written"; }
};

using SerializationError = msgpack::SerializationError;

// Writers. The growable forms append to `out`; the slice forms fail with
// SerializationError when the slice is too short and return the bytes written.
Result<void, SerializationError> serialize_media_header(const MediaHeader& h, std::vector<uint8_t>& out);
Result<size_t, SerializationError> serialize_media_header(const MediaHeader& h, std::span<uint8_t> out);
Result<void, SerializationError> serialize_audio_content(const AudioContent& c, std::vector<uint8_t>& out);
Result<size_t, SerializationError> serialize_audio_content(const AudioContent& c, std::span<uint8_t> out);

struct DatagramWriteError {
    enum class Kind { Serialization, UnknownType, NegativeSocketField };
    Kind kind;
    std::string to_string() const;
    SerializationError serialization{SerializationError::Kind::ValueWrite};
};

// Type byte and header; the unknown type cannot be written.
Result<void, DatagramWriteError> serialize_datagram_header(const DatagramHeader& h, std::vector<uint8_t>& out);
// Type byte, header and body (content for audio, payload for socket).
Result<void, DatagramWriteError> serialize_datagram(const Datagram& d, std::vector<uint8_t>& out);
Result<size_t, DatagramWriteError> serialize_datagram(const Datagram& d, std::span<uint8_t> out);

// The map entries of an audio content, in wire order.
struct AudioSection {
    uint8_t key;
    enum class Kind { U32, True, Bin } kind;
    uint32_t number = 0;
    std::span<const uint8_t> bytes;
};
struct AudioSections {
    AudioSection items[4];
    uint8_t count = 0;
};
AudioSections audio_content_sections(const AudioContent& c) noexcept;

// Readers. `reader` is positioned after the stream-id byte.
Result<MediaHeader, DeserializationError> deserialize_media_header(msgpack::Reader& reader);
Result<AudioContent, DeserializationError> deserialize_audio_content(msgpack::Reader& reader);
Result<DatagramHeader, DeserializationError> deserialize_datagram_header(msgpack::Reader& reader);
// Given the already-read header, reads the rest of the datagram.
Result<Datagram, DeserializationError> deserialize_datagram(msgpack::Reader& reader, const DatagramHeader& header);

}  // namespace vorn

// HTTP/3 frames (RFC 9114 section 7) as far as a WebTransport session needs them:
// DATA, HEADERS, SETTINGS, the WEBTRANSPORT_STREAM signal, and reserved (grease)
// frames. Decoding works on a buffer-chain cursor so that a frame split across
// received chunks decodes once it is whole; `FrameDecoder` keeps the chain for one
// stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/h3/pseudo_headers.hpp"
#include "common/h3/qpack.hpp"
#include "common/h3/settings.hpp"
#include "common/h3/varint.hpp"
#include "common/result.hpp"

namespace vorn::h3 {

namespace frame_type {
inline constexpr uint64_t kData = 0x00;
inline constexpr uint64_t kHeaders = 0x01;
inline constexpr uint64_t kSettings = 0x04;
inline constexpr uint64_t kWebTransportStream = 0x41;
}  // namespace frame_type

// Reserved frame types 0x21 + 0x1F * N (RFC 9114 section 7.2.8).
constexpr bool is_reserved_frame_type(uint64_t type) noexcept { return type >= 0x21 && (type - 0x21) % 0x1F == 0; }

// HTTP/3 application error codes used to close connections and streams (RFC 9114
// section 8.1).
enum class H3ErrorCode : uint64_t {
    NoError = 0x100,
    GeneralProtocolError = 0x101,
    InternalError = 0x102,
    StreamCreationError = 0x103,
    ClosedCriticalStream = 0x104,
    FrameUnexpected = 0x105,
    FrameError = 0x106,
    SettingsError = 0x109,
    MissingSettings = 0x10A,
    RequestRejected = 0x10B,
    RequestCancelled = 0x10C,
    RequestIncomplete = 0x10D,
};

struct FrameError {
    enum class Kind {
        Settings,      // the SETTINGS payload did not decode
        Headers,       // the HEADERS field section did not decode
        Incomplete,    // more bytes are needed
        UnknownFrame,  // a frame of a type this side does not know (skipped)
        TooLarge,      // a declared payload length above the reader's limit
    };
    Kind kind = Kind::Incomplete;
    SettingsError settings;
    QpackError headers;
    uint64_t value = 0;  // bytes needed, frame type, or declared length, by kind

    static FrameError of_settings(SettingsError e) { return {Kind::Settings, e, {}, 0}; }
    static FrameError of_headers(QpackError e) { return {Kind::Headers, {}, std::move(e), 0}; }
    static FrameError incomplete(uint64_t needed) { return {Kind::Incomplete, {}, {}, needed}; }
    static FrameError unknown_frame(uint64_t type) { return {Kind::UnknownFrame, {}, {}, type}; }
    static FrameError too_large(uint64_t length) { return {Kind::TooLarge, {}, {}, length}; }

    // "failed parsing settings(...)", "failed parsing headers(...)", "not enough data
    // in buffer", "unknown frame of type 0x22", "frame payload of N bytes is too large".
    std::string to_string() const;
    friend bool operator==(const FrameError&, const FrameError&) = default;
};

struct Frame {
    struct Data {
        std::vector<uint8_t> payload;
        friend bool operator==(const Data&, const Data&) = default;
    };
    struct Reserved {
        uint64_t type = 0x21;
        std::vector<uint8_t> payload;
        friend bool operator==(const Reserved&, const Reserved&) = default;
    };
    struct WebTransportBidiStream {
        uint64_t session_id = 0;
        friend bool operator==(const WebTransportBidiStream&, const WebTransportBidiStream&) = default;
    };
    std::variant<Data, Settings, Headers, Reserved, WebTransportBidiStream> v;

    // The type code written on the wire.
    uint64_t type() const noexcept;

    // Appends the frame: type, length and payload; WEBTRANSPORT_STREAM is its type and
    // the session id only. Fails only when a length or value exceeds 2^62 - 1.
    Result<void, VarIntBoundsExceeded> encode(std::vector<uint8_t>& out) const;

    // Decodes one frame at the cursor. On success, and on Settings, Headers and
    // UnknownFrame errors, the cursor has moved past the whole frame; on Incomplete
    // (with the number of bytes still missing) and TooLarge it has not moved.
    // Callers advance their chain by `cursor.consumed()` in every case.
    static Result<Frame, FrameError> decode(BufferChain::Cursor& cursor,
                                            uint64_t max_payload = std::numeric_limits<uint64_t>::max());

    friend bool operator==(const Frame&, const Frame&) = default;
};

// Frames of one receive stream, sans I/O: the stream task pushes every chunk it
// reads and takes frames out as they complete.
class FrameDecoder {
public:
    // A frame whose declared payload is larger than this is refused with TooLarge
    // rather than buffered: room connections carry small frames only.
    static constexpr uint64_t kDefaultMaxPayload = 1 << 20;

    explicit FrameDecoder(uint64_t max_payload = kDefaultMaxPayload) noexcept : max_payload_(max_payload) {}

    void push(std::vector<uint8_t> chunk) { chain_.push(std::move(chunk)); }
    void push(std::span<const uint8_t> chunk) { chain_.push(chunk); }

    // The next complete frame; nothing when more bytes are needed (see `needed`); or
    // the frame's error, after which the frame is gone from the buffer (except for
    // TooLarge, which leaves the stream unreadable).
    Result<std::optional<Frame>, FrameError> next();

    // Bytes the last `next` that found no whole frame was still missing (at least 2
    // before anything arrived: the smallest frame).
    size_t needed() const noexcept { return needed_; }

    // The stream has ended; call it once `next` has asked for more bytes. Nothing
    // buffered is a clean end; a partial frame is logged and reported as Incomplete
    // with what it still lacked.
    Result<void, FrameError> finish() const;

    size_t buffered() const noexcept { return chain_.size(); }
    // Hands back the bytes received but not yet decoded, leaving the decoder empty.
    std::vector<uint8_t> take_buffered() { return chain_.take_all(); }

private:
    BufferChain chain_;
    uint64_t max_payload_;
    size_t needed_ = 2;
};

}  // namespace vorn::h3

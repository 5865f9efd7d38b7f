// Unidirectional streams of a room connection, sans I/O: the stream headers, the
// bytes of the client's control stream, how an incoming stream is handled by its
// type, the checks on the server's control stream, and the adaptive limit on
// concurrently open incoming WebTransport streams. The stream tasks feed these with
// what they read and carry out what they return.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "common/h3/frame.hpp"
#include "common/h3/varint.hpp"
#include "common/result.hpp"

namespace vorn::h3 {

// The first varint of a unidirectional stream (RFC 9114 section 6.2, RFC 9204
// section 4.2, WebTransport over HTTP/3).
enum class StreamType : uint64_t {
    Control = 0x00,
    Push = 0x01,
    QpackEncoder = 0x02,
    QpackDecoder = 0x03,
    WebTransport = 0x54,
};

// A stream type this side knows, or nothing.
std::optional<StreamType> stream_type_from(uint64_t code) noexcept;

// Appends a stream header: the type, and for WebTransport streams the session id.
Result<void, VarIntBoundsExceeded> encode_uni_stream_header(StreamType type, std::vector<uint8_t>& out,
                                                            uint64_t session_id = 0);

// Everything the client writes on its control stream, in one write: the stream type
// and its SETTINGS frame.
std::vector<uint8_t> client_control_stream_bytes();

// Closing the connection (or stopping a stream) with an HTTP/3 code and a reason.
struct H3Close {
    H3ErrorCode code;
    std::string_view reason;
    friend bool operator==(const H3Close&, const H3Close&) = default;
};

// What to do with an incoming unidirectional stream once its type is known.
struct UniStreamAction {
    enum class Kind {
        Control,          // hand it to a ServerControlStream reader
        KeepOpen,         // a QPACK stream: hold it open; any byte on it stops it (0x102)
        WebTransport,     // read the session id, then the hello
        StopStream,       // stop sending on this stream with `close.code`
        CloseConnection,  // close the whole connection with `close`
    };
    Kind kind;
    std::optional<H3Close> close;
    friend bool operator==(const UniStreamAction&, const UniStreamAction&) = default;
};

// Sorts the incoming unidirectional streams of one connection by their type.
class UniStreamSorter {
public:
    // Decides for a stream whose type varint was `type`, and logs what is refused.
    UniStreamAction on_stream(uint64_t type);

private:
    bool control_seen_ = false;
};

// The server's control stream: it must open with SETTINGS that enable datagrams;
// afterwards only reserved frames may follow. The reader feeds every decoded frame or
// frame error and the end of the stream; a returned close ends the connection.
class ServerControlStream {
public:
    // How frames of unknown types after SETTINGS are taken: the client closes the
    // connection on them; a server ignores them, as HTTP/3 peers send frames such as
    // MAX_PUSH_ID or GOAWAY on their control stream.
    enum class UnknownFrames { Close, Ignore };
    explicit ServerControlStream(UnknownFrames unknown = UnknownFrames::Close) noexcept : unknown_(unknown) {}

    std::optional<H3Close> on_frame(const Frame& frame);
    std::optional<H3Close> on_error(const FrameError& error);
    // The stream ended or failed.
    std::optional<H3Close> on_end();

    // The server's settings once the first frame was accepted.
    const std::optional<Settings>& settings() const noexcept { return settings_; }

private:
    UnknownFrames unknown_;
    std::optional<Settings> settings_;
};

// The limit on concurrently open incoming unidirectional streams, adapted to how many
// WebTransport streams are handed out. Each change returns the new limit to give to
// the connection, or nothing when it stays.
class UniStreamLimit {
public:
    static constexpr uint32_t kInitial = 20;

    // A WebTransport stream was handed out: with 10 or fewer free slots, grow by 10.
    std::optional<uint32_t> on_open() noexcept;
    // A handed-out stream was dropped: with more than 29 free slots, shrink by 20.
    std::optional<uint32_t> on_close() noexcept;

    uint32_t open() const noexcept { return open_; }
    uint32_t limit() const noexcept { return limit_; }

private:
    uint32_t open_ = 0;
    uint32_t limit_ = kInitial;
};

}  // namespace vorn::h3

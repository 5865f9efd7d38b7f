/*
 * Decides what happens to each incoming unidirectional stream and to each event on the server's
 * control stream, and builds the client's own control-stream bytes. UniStreamSorter remembers
 * whether a control stream was already seen. ServerControlStream is fed frames, frame errors and
 * the stream end in arrival order. Each call returns either nothing or the H3Close to act on.
 * UniStreamLimit keeps the count of handed-out WebTransport streams and moves the advertised limit
 * in steps.
 */
#include "common/h3/uni_streams.hpp"

#include <cinttypes>
#include <cstdio>

#include "common/log.hpp"

namespace vorn::h3 {

std::optional<StreamType> stream_type_from(uint64_t code) noexcept {
    switch (code) {
        case 0x00: return StreamType::Control;
        case 0x01: return StreamType::Push;
        case 0x02: return StreamType::QpackEncoder;
        case 0x03: return StreamType::QpackDecoder;
        case 0x54: return StreamType::WebTransport;
        default: return std::nullopt;
    }
}

Result<void, VarIntBoundsExceeded> encode_uni_stream_header(StreamType type, std::vector<uint8_t>& out,
                                                            uint64_t session_id) {
    // Built in a local buffer, so a failed session id leaves `out` unchanged.
    std::vector<uint8_t> buf;
    VORN_TRY(encode_varint(static_cast<uint64_t>(type), buf));
    if (type == StreamType::WebTransport) VORN_TRY(encode_varint(session_id, buf));
    out.insert(out.end(), buf.begin(), buf.end());
    return {};
}

std::vector<uint8_t> client_control_stream_bytes() {
    std::vector<uint8_t> out;
    // Neither the type nor the client's fixed settings can exceed the varint range.
    (void)encode_uni_stream_header(StreamType::Control, out);
    (void)Frame{Settings::client()}.encode(out);
    return out;
}

namespace {

std::string hex(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
    return buf;
}

}  // namespace

UniStreamAction UniStreamSorter::on_stream(uint64_t type) {
    using Kind = UniStreamAction::Kind;
    // An unknown type stops only that stream; the connection stays open.
    const auto known = stream_type_from(type);
    if (!known) {
        VORN_ERROR("failed reading stream type: unknown stream type {}", hex(type));
        return {Kind::StopStream, H3Close{H3ErrorCode::StreamCreationError, "unknown stream type"}};
    }
    switch (*known) {
        case StreamType::Control:
            // A second control stream is a connection error, unlike an unknown stream type.
            if (control_seen_)
                return {Kind::CloseConnection,
                        H3Close{H3ErrorCode::StreamCreationError, "multiple control streams per connection"}};
            control_seen_ = true;
            return {Kind::Control, std::nullopt};
        case StreamType::Push:
            VORN_ERROR("h3 push not implemented");
            return {Kind::StopStream, H3Close{H3ErrorCode::StreamCreationError, "h3 push not implemented"}};
        case StreamType::QpackEncoder:
        case StreamType::QpackDecoder: return {Kind::KeepOpen, std::nullopt};
        case StreamType::WebTransport: return {Kind::WebTransport, std::nullopt};
    }
    // Reached only for an enum value outside the listed types.
    return {Kind::StopStream, H3Close{H3ErrorCode::StreamCreationError, "unknown stream type"}};
}

std::optional<H3Close> ServerControlStream::on_frame(const Frame& frame) {
    // Until settings are stored, only a SETTINGS frame is accepted, and only if it enables either
    // datagram form; otherwise the connection is closed.
    if (!settings_) {
        const auto* s = std::get_if<Settings>(&frame.v);
        if (!s) return H3Close{H3ErrorCode::SettingsError, "first frame must be a valid settings frame"};
        VORN_DEBUG("received {}", s->to_string());
        if (!s->datagrams_enabled()) {
            VORN_ERROR("rejected connection because of invalid settings: datagrams must be enabled");
            return H3Close{H3ErrorCode::MissingSettings, "datagrams must be enabled"};
        }
        settings_ = *s;
        return std::nullopt;
    }
    // After SETTINGS, only reserved frames pass; any other decoded frame closes the connection,
    // including a second SETTINGS.
    if (std::holds_alternative<Frame::Reserved>(frame.v)) return std::nullopt;
    return H3Close{H3ErrorCode::FrameUnexpected, "received forbidden frame in control stream"};
}

std::optional<H3Close> ServerControlStream::on_error(const FrameError& error) {
    // Any error before SETTINGS counts as a missing settings frame.
    if (!settings_) return H3Close{H3ErrorCode::SettingsError, "first frame must be a valid settings frame"};
    if (error.kind == FrameError::Kind::UnknownFrame) {
        if (unknown_ == UnknownFrames::Ignore) {
            VORN_DEBUG("ignoring frame of type {} in control stream", hex(error.value));
            return std::nullopt;
        }
        VORN_ERROR("received unknown frame of type {} in control stream", hex(error.value));
        return H3Close{H3ErrorCode::FrameUnexpected, "received unknown frame in control stream"};
    }
    VORN_ERROR("unexpected error in control: {}", error.to_string());
    return H3Close{H3ErrorCode::FrameError, "unexpected error"};
}

std::optional<H3Close> ServerControlStream::on_end() {
    if (!settings_) return H3Close{H3ErrorCode::SettingsError, "first frame must be a valid settings frame"};
    // This always returns a close, because the control stream must stay open for the whole
    // connection.
    return H3Close{H3ErrorCode::ClosedCriticalStream, "control stream closed"};
}

std::optional<uint32_t> UniStreamLimit::on_open() noexcept {
    ++open_;
    // Example: with limit 20, the 10th open leaves 10 free and raises the limit to 30; the 20th
    // open raises it to 40.
    if (open_ >= limit_ || limit_ - open_ <= 10) {
        limit_ += 10;
        return limit_;
    }
    return std::nullopt;
}

std::optional<uint32_t> UniStreamLimit::on_close() noexcept {
    if (open_ == 0) return std::nullopt;
    --open_;
    // Example: from limit 40 with 20 open, closes bring it to 10 open, with 30 free, which lowers
    // the limit to 20.
    if (limit_ - open_ > 29) {
        limit_ -= 20;
        return limit_;
    }
    return std::nullopt;
}

}  // namespace vorn::h3

/*
 * Encodes and decodes HTTP/3 frames, and provides a per-stream decoder that pulls frames out of a
 * growing buffer chain. Frame::encode builds the type, length and payload varints in a scratch
 * buffer before appending them. Frame::decode reads through a copy of the caller's cursor and
 * writes it back only when a frame was consumed or skipped, so an incomplete frame can be retried
 * after more bytes arrive. FrameDecoder::next runs decode on its chain, drops what the cursor
 * consumed, and records the bytes still missing for needed() and finish().
 */
#include "common/h3/frame.hpp"

#include <cinttypes>
#include <cstdio>

#include "common/log.hpp"

namespace vorn::h3 {

// value holds the frame type for UnknownFrame and the declared length for TooLarge, so the text
// depends on kind.
std::string FrameError::to_string() const {
    switch (kind) {
        case Kind::Settings: return "failed parsing settings(" + settings.to_string() + ")";
        case Kind::Headers: return "failed parsing headers(" + headers.to_string() + ")";
        case Kind::Incomplete: return "not enough data in buffer";
        case Kind::UnknownFrame: {
            char buf[64];
            std::snprintf(buf, sizeof buf, "unknown frame of type 0x%" PRIx64, value);
            return buf;
        }
        case Kind::TooLarge: return "frame payload of " + std::to_string(value) + " bytes exceeds the limit";
    }
    return {};
}

// A Reserved frame reports the type it was built or decoded with; every other alternative returns
// its fixed code.
uint64_t Frame::type() const noexcept {
    struct Visitor {
        uint64_t operator()(const Data&) const { return frame_type::kData; }
        uint64_t operator()(const Settings&) const { return frame_type::kSettings; }
        uint64_t operator()(const Headers&) const { return frame_type::kHeaders; }
        uint64_t operator()(const Reserved& r) const { return r.type; }
        uint64_t operator()(const WebTransportBidiStream&) const { return frame_type::kWebTransportStream; }
    };
    return std::visit(Visitor{}, v);
}

namespace {

// Writes the type varint, then the length varint, then the payload. A varint failure returns
// before any payload byte is appended.
Result<void, VarIntBoundsExceeded> encode_with_payload(uint64_t type, std::span<const uint8_t> payload,
                                                       std::vector<uint8_t>& out) {
    VORN_TRY(encode_varint(type, out));
    VORN_TRY(encode_varint(payload.size(), out));
    out.insert(out.end(), payload.begin(), payload.end());
    return {};
}

}  // namespace

Result<void, VarIntBoundsExceeded> Frame::encode(std::vector<uint8_t>& out) const {
    // Write into a scratch buffer so that a failure leaves `out` as it was.
    std::vector<uint8_t> buf;
    if (const auto* d = std::get_if<Data>(&v)) {
        VORN_TRY(encode_with_payload(frame_type::kData, d->payload, buf));
    } else if (const auto* s = std::get_if<Settings>(&v)) {
        VORN_TRY(encode_varint(frame_type::kSettings, buf));
        // The length written is s->size(), which must equal the number of bytes s->encode writes
        // next, or a reader would split frames at the wrong place.
        VORN_TRY(encode_varint(s->size(), buf));
        VORN_TRY(s->encode(buf));
    } else if (const auto* h = std::get_if<Headers>(&v)) {
        // The field section is encoded into its own buffer because its length has to be written
        // before it.
        std::vector<uint8_t> section;
        encode_field_section(*h, section);
        VORN_TRY(encode_with_payload(frame_type::kHeaders, section, buf));
    } else if (const auto* r = std::get_if<Reserved>(&v)) {
        VORN_TRY(encode_with_payload(r->type, r->payload, buf));
    } else if (const auto* w = std::get_if<WebTransportBidiStream>(&v)) {
        // WEBTRANSPORT_STREAM has no length field: the session id is its last field, and nothing
        // after it belongs to this frame.
        VORN_TRY(encode_varint(frame_type::kWebTransportStream, buf));
        VORN_TRY(encode_varint(w->session_id, buf));
    }
    // Reached only after every varint succeeded, so out never receives part of a frame.
    out.insert(out.end(), buf.begin(), buf.end());
    return {};
}

Result<Frame, FrameError> Frame::decode(BufferChain::Cursor& cursor, uint64_t max_payload) {
    // All reads go through c. cursor is updated only where the frame was consumed or skipped, and
    // stays put on Incomplete and TooLarge.
    BufferChain::Cursor c = cursor;
    auto type = decode_varint(c);
    // At least one byte of the second varint follows the type.
    if (!type) return err(FrameError::incomplete(type.error().needed + 1));
    auto second = decode_varint(c);
    // Example: if the type is read but the length varint still lacks 3 bytes, the result is
    // Incomplete(3).
    if (!second) return err(FrameError::incomplete(second.error().needed));

    if (*type == frame_type::kWebTransportStream) {
        cursor = c;
        return Frame{WebTransportBidiStream{*second}};
    }

    const uint64_t length = *second;
    // The limit is checked before completeness, so an oversized frame fails at once instead of
    // being waited for.
    if (length > max_payload) return err(FrameError::too_large(length));
    // Example: a declared length of 10 with 4 bytes left after the varints reports Incomplete(6).
    if (length > c.remaining()) return err(FrameError::incomplete(length - c.remaining()));

    const auto n = static_cast<size_t>(length);
    // Frames of unknown type are skipped whole, payload included, so the caller can report the
    // error and keep reading the stream.
    if (*type != frame_type::kData && *type != frame_type::kHeaders && *type != frame_type::kSettings &&
        !is_reserved_frame_type(*type)) {
        c.skip(n);
        cursor = c;
        return err(FrameError::unknown_frame(*type));
    }
    // Every type reaching this line has all n payload bytes present, as the check above ensures.
    std::vector<uint8_t> payload = *c.read_vec(n);
    cursor = c;
    switch (*type) {
        case frame_type::kData: return Frame{Data{std::move(payload)}};
        case frame_type::kHeaders: {
            auto headers = decode_field_section(payload);
            if (!headers) return err(FrameError::of_headers(std::move(headers).error()));
            return Frame{std::move(*headers)};
        }
        case frame_type::kSettings: {
            auto settings = Settings::decode(payload);
            if (!settings) return err(FrameError::of_settings(settings.error()));
            return Frame{*settings};
        }
        default: return Frame{Reserved{*type, std::move(payload)}};
    }
}

Result<std::optional<Frame>, FrameError> FrameDecoder::next() {
    BufferChain::Cursor cursor = chain_.cursor();
    auto frame = Frame::decode(cursor, max_payload_);
    // The chain drops whatever decode consumed: a whole frame, a skipped unknown frame, or nothing
    // for Incomplete and TooLarge.
    chain_.advance(cursor.consumed());
    if (frame) {
        // Reset to 2, the smallest possible frame, because nothing is left half-read.
        needed_ = 2;
        return std::optional<Frame>{std::move(*frame)};
    }
    if (frame.error().kind == FrameError::Kind::Incomplete) {
        // The count still missing; finish() reports it if the stream ends now.
        needed_ = static_cast<size_t>(frame.error().value);
        return std::optional<Frame>{};
    }
    needed_ = 2;
    return err(std::move(frame).error());
}

Result<void, FrameError> FrameDecoder::finish() const {
    // An empty chain means the stream ended between frames.
    if (chain_.empty()) return {};
    VORN_DEBUG("unexpected end of stream, while reading h3 frame");
    return err(FrameError::incomplete(needed_));
}

}  // namespace vorn::h3

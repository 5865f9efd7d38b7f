#include "common/msgpack_stream.hpp"

#include <cstring>
#include <limits>

namespace vorn::msgpack {

std::string SkipError::to_string() const {
    switch (kind) {
        case Kind::UnexpectedEof: return "failed to fill whole buffer";
        case Kind::InvalidData: return "invalid MessagePack marker 0xc1 (reserved, never used)";
        case Kind::InvalidSeek: return "invalid seek to a negative or overflowing position";
    }
    return {};
}

DecodeError DecodeError::from(const ValueReadError& e) {
    switch (e.kind) {
        case ValueReadError::Kind::InvalidMarkerRead: return {Kind::InvalidMarkerRead, {}};
        case ValueReadError::Kind::InvalidDataRead: return {Kind::InvalidDataRead, {}};
        case ValueReadError::Kind::TypeMismatch: break;
    }
    return {Kind::TypeMismatch, {}};
}

DecodeError DecodeError::from(const NumValueReadError& e) {
    switch (e.kind) {
        case NumValueReadError::Kind::InvalidMarkerRead: return {Kind::InvalidMarkerRead, {}};
        case NumValueReadError::Kind::InvalidDataRead: return {Kind::InvalidDataRead, {}};
        case NumValueReadError::Kind::TypeMismatch: return {Kind::TypeMismatch, {}};
        case NumValueReadError::Kind::OutOfRange: break;
    }
    return {Kind::OutOfRange, {}};
}

std::string DecodeError::to_string() const {
    switch (kind) {
        case Kind::Io:
        case Kind::Deserialize: return text;
        case Kind::InvalidMarkerRead: return "failed to read MessagePack marker";
        case Kind::InvalidDataRead: return "failed to read MessagePack data";
        case Kind::TypeMismatch: return "the type decoded isn't match with the expected one";
        case Kind::OutOfRange: return "out of range integral type conversion attempted";
    }
    return text;
}

namespace {

enum class WalkEnd { Done, Eof, InvalidData, InvalidSeek, TooLarge };

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Walks elements from `position` until `pending` reaches 0. `src.read(pos, out, n)`
// copies the n bytes at pos, or returns false when they are not all there; the
// positions asked for never decrease within one walk. Each element is committed to
// `position` and `pending` only once its marker and length field are read, so a walk
// that stops at the end of the data can later resume from the same state.
//
// An object whose end is known to lie beyond `limit` stops the walk with TooLarge as
// soon as that is known, so the outcome does not depend on how much of the object was
// there to walk.
template <class Source>
WalkEnd walk(Source& src, uint64_t& position, uint64_t& pending, uint64_t limit = kMax) {
    while (pending > 0) {
        if (position >= limit) return WalkEnd::TooLarge;  // at least one more byte is needed
        uint64_t pos = position;
        uint8_t m;
        if (!src.read(pos, &m, 1)) return WalkEnd::Eof;
        pos += 1;

        uint64_t skip = 0;      // payload bytes after the marker and its length field
        uint64_t children = 0;  // elements this one adds
        // Reads a big-endian length field of n bytes.
        const auto length = [&](size_t n, uint64_t& out) {
            uint8_t b[4];
            if (!src.read(pos, b, n)) return false;
            out = 0;
            for (size_t i = 0; i < n; ++i) out = (out << 8) | b[i];
            pos += n;
            return true;
        };
        uint64_t n = 0;
        if (m <= 0x7f || m >= 0xe0 || m == 0xc0 || m == 0xc2 || m == 0xc3) {
            // fixints, nil, booleans: the marker is the whole element
        } else if (m <= 0x8f) {
            children = 2 * uint64_t{m & 0x0fu};
        } else if (m <= 0x9f) {
            children = m & 0x0fu;
        } else if (m <= 0xbf) {
            skip = m & 0x1fu;
        } else {
            switch (m) {
                case 0xc1: return WalkEnd::InvalidData;
                case 0xc4: case 0xd9: if (!length(1, n)) return WalkEnd::Eof; skip = n; break;
                case 0xc5: case 0xda: if (!length(2, n)) return WalkEnd::Eof; skip = n; break;
                case 0xc6: case 0xdb: if (!length(4, n)) return WalkEnd::Eof; skip = n; break;
                case 0xc7: if (!length(1, n)) return WalkEnd::Eof; skip = n + 1; break;
                case 0xc8: if (!length(2, n)) return WalkEnd::Eof; skip = n + 1; break;
                case 0xc9: if (!length(4, n)) return WalkEnd::Eof; skip = n + 1; break;
                case 0xca: skip = 4; break;
                case 0xcb: skip = 8; break;
                case 0xcc: case 0xd0: skip = 1; break;
                case 0xcd: case 0xd1: skip = 2; break;
                case 0xce: case 0xd2: skip = 4; break;
                case 0xcf: case 0xd3: skip = 8; break;
                case 0xd4: skip = 1 + 1; break;
                case 0xd5: skip = 1 + 2; break;
                case 0xd6: skip = 1 + 4; break;
                case 0xd7: skip = 1 + 8; break;
                case 0xd8: skip = 1 + 16; break;
                case 0xdc: if (!length(2, n)) return WalkEnd::Eof; children = n; break;
                case 0xdd: if (!length(4, n)) return WalkEnd::Eof; children = n; break;
                case 0xde: if (!length(2, n)) return WalkEnd::Eof; children = 2 * n; break;
                case 0xdf: if (!length(4, n)) return WalkEnd::Eof; children = 2 * n; break;
            }
        }
        if (skip > kMax - pos) return WalkEnd::InvalidSeek;
        position = pos + skip;
        // A count that would overflow can never complete; saturating keeps it incomplete.
        const uint64_t rest = pending - 1;
        pending = children > kMax - rest ? kMax : rest + children;
        if (position > limit) return WalkEnd::TooLarge;
    }
    return WalkEnd::Done;
}

struct SpanSource {
    std::span<const uint8_t> bytes;
    bool read(uint64_t pos, uint8_t* out, size_t n) const {
        if (pos > bytes.size() || bytes.size() - pos < n) return false;
        std::memcpy(out, bytes.data() + pos, n);
        return true;
    }
};

struct ChainSource {
    BufferChain::Cursor cursor;
    bool read(uint64_t pos, uint8_t* out, size_t n) {
        if (pos > cursor.consumed()) {
            const uint64_t gap = pos - cursor.consumed();
            if (gap > cursor.remaining() || !cursor.skip(static_cast<size_t>(gap))) return false;
        }
        return cursor.read(std::span<uint8_t>(out, n));
    }
};

}  // namespace

Result<void, SkipError> skip_object(ByteCursor& cursor) {
    SpanSource src{cursor.bytes};
    uint64_t pending = 1;
    switch (walk(src, cursor.position, pending)) {
        case WalkEnd::Done: return {};
        case WalkEnd::Eof: return err(SkipError{SkipError::Kind::UnexpectedEof});
        case WalkEnd::InvalidData: return err(SkipError{SkipError::Kind::InvalidData});
        case WalkEnd::InvalidSeek:
        case WalkEnd::TooLarge: break;  // no limit here
    }
    return err(SkipError{SkipError::Kind::InvalidSeek});
}

Result<std::optional<std::vector<uint8_t>>, DecodeError> MsgPackBytesDecoder::next() {
    using Out = std::optional<std::vector<uint8_t>>;
    const auto too_large = [this] {
        return DecodeError::io("MessagePack object larger than " + std::to_string(max_object_size_) + " bytes");
    };
    if (chain_.empty()) return Out{};
    if (walk_.position > max_object_size_) return err(too_large());  // stays refused
    if (walk_.position > chain_.size()) return Out{};  // a payload skip ran past what is buffered
    ChainSource src{chain_.cursor()};
    switch (walk(src, walk_.position, walk_.pending, max_object_size_)) {
        case WalkEnd::Done: {
            const uint64_t end = walk_.position;
            if (end > chain_.size()) return Out{};
            auto cursor = chain_.cursor();
            Out object = cursor.read_vec(static_cast<size_t>(end));
            chain_.advance(static_cast<size_t>(end));
            walk_ = Walk{};
            return object;
        }
        case WalkEnd::Eof:
            // A length field runs past everything buffered, so the object is larger.
            if (chain_.size() >= max_object_size_) return err(too_large());
            return Out{};
        case WalkEnd::TooLarge: return err(too_large());
        case WalkEnd::InvalidData:
            walk_ = Walk{};
            return err(DecodeError::from(SkipError{SkipError::Kind::InvalidData}));
        case WalkEnd::InvalidSeek: break;
    }
    walk_ = Walk{};
    return err(DecodeError::from(SkipError{SkipError::Kind::InvalidSeek}));
}

std::vector<uint8_t> MsgPackBytesDecoder::take_buffered() {
    walk_ = Walk{};
    return chain_.take_all();
}

}  // namespace vorn::msgpack

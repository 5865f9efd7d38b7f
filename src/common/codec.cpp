/*
 * Reads and writes MessagePack at the marker level. Reader walks a borrowed span with one
 * position; each read checks the bytes left, and a truncated payload moves the position to the end
 * so later reads fail too. Integer reads turn the shared ValueReadError into NumValueReadError
 * through to_num. Writer<Sink> builds each header in a small stack buffer, passes it to the sink
 * through element and any payload through raw, and is compiled here for VecSink and SliceSink.
 */
#include "common/codec.hpp"

#include <bit>
#include <cstring>

namespace vorn::msgpack {

Marker marker_of(uint8_t b) noexcept {
    if (b <= 0x7f) return Marker::PosFixInt;
    if (b <= 0x8f) return Marker::FixMap;
    if (b <= 0x9f) return Marker::FixArray;
    if (b <= 0xbf) return Marker::FixStr;
    if (b >= 0xe0) return Marker::NegFixInt;
    // Only bytes 0xc0 to 0xdf get past the range checks above, so b - 0xc0 indexes this 32-entry
    // table: 0xcc gives index 12, U8.
    static constexpr Marker table[] = {
        Marker::Nil,     Marker::Reserved, Marker::False,   Marker::True,    // c0..c3
        Marker::Bin8,    Marker::Bin16,    Marker::Bin32,   Marker::Ext8,    // c4..c7
        Marker::Ext16,   Marker::Ext32,    Marker::F32,     Marker::F64,     // c8..cb
        Marker::U8,      Marker::U16,      Marker::U32,     Marker::U64,     // cc..cf
        Marker::I8,      Marker::I16,      Marker::I32,     Marker::I64,     // d0..d3
        Marker::FixExt1, Marker::FixExt2,  Marker::FixExt4, Marker::FixExt8, // d4..d7
        Marker::FixExt16, Marker::Str8,    Marker::Str16,   Marker::Str32,   // d8..db
        Marker::Array16, Marker::Array32,  Marker::Map16,   Marker::Map32,   // dc..df
    };
    return table[b - 0xc0];
}

std::string NumValueReadError::to_string() const {
    switch (kind) {
        case Kind::InvalidMarkerRead: return "failed to read MessagePack marker";
        case Kind::InvalidDataRead: return "failed to read MessagePack data";
        case Kind::TypeMismatch: return "the type decoded isn't match with the expected one";
        case Kind::OutOfRange: return "out of range integral type conversion attempted";
    }
    return {};
}

std::string ValueReadError::to_string() const {
    switch (kind) {
        case Kind::InvalidMarkerRead: return "failed to read MessagePack marker";
        case Kind::InvalidDataRead: return "failed to read MessagePack data";
        case Kind::TypeMismatch: return "the type decoded isn't match with the expected one";
    }
    return {};
}

std::string SerializationError::to_string() const {
    switch (kind) {
        case Kind::ValueWrite: return "error while writing multi-byte MessagePack value";
        case Kind::IO: return "failed to write whole buffer";
    }
    return {};
}

namespace {
constexpr ValueReadError kMarkerErr{ValueReadError::Kind::InvalidMarkerRead};
constexpr ValueReadError kDataErr{ValueReadError::Kind::InvalidDataRead};
constexpr ValueReadError kMismatch{ValueReadError::Kind::TypeMismatch};

// Keeps the kind when a shared helper fails inside an integer read; OutOfRange never comes from
// here.
NumValueReadError to_num(ValueReadError e) {
    switch (e.kind) {
        case ValueReadError::Kind::InvalidMarkerRead: return {NumValueReadError::Kind::InvalidMarkerRead};
        case ValueReadError::Kind::InvalidDataRead: return {NumValueReadError::Kind::InvalidDataRead};
        case ValueReadError::Kind::TypeMismatch: break;
    }
    return {NumValueReadError::Kind::TypeMismatch};
}
}  // namespace

std::span<const uint8_t> Reader::take_rest() noexcept {
    auto r = data_.subspan(pos_);
    pos_ = data_.size();
    return r;
}

Result<uint8_t, ValueReadError> Reader::read_marker_byte() {
    if (pos_ >= data_.size()) return err(kMarkerErr);
    return data_[pos_++];
}

Result<uint8_t, ValueReadError> Reader::peek_marker_byte() const {
    if (pos_ >= data_.size()) return err(kMarkerErr);
    return data_[pos_];
}

// Callers pass 1, 2, 4 or 8. With fewer than n bytes left the reader jumps to the end, so it never
// rests inside a truncated element and every later read fails.
Result<uint64_t, ValueReadError> Reader::read_be(size_t n) {
    if (remaining() < n) {
        pos_ = data_.size();
        return err(kDataErr);
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | data_[pos_ + i];
    pos_ += n;
    return v;
}

// The marker is consumed even when it is not an integer, so a TypeMismatch leaves the reader one
// byte further on.
Result<RawInt, NumValueReadError> Reader::read_raw_int() {
    auto b = read_marker_byte();
    if (!b) return err(to_num(b.error()));
    const Marker m = marker_of(*b);
    auto data = [&](size_t n) -> Result<uint64_t, NumValueReadError> {
        auto v = read_be(n);
        if (!v) return err(to_num(v.error()));
        return *v;
    };
    // u holds every non-negative value, even one sent in a signed form, so fits<uint8_t> accepts
    // an I8 carrying 5; only values below zero go to s.
    RawInt r{m, false, 0, 0};
    switch (m) {
        case Marker::PosFixInt: r.u = *b; return r;
        // A negative fixint byte read as int8_t is its value: 0xe0 gives -32, 0xff gives -1.
        case Marker::NegFixInt: r.negative = true; r.s = static_cast<int8_t>(*b); return r;
        case Marker::U8: case Marker::U16: case Marker::U32: case Marker::U64: {
            const size_t n = m == Marker::U8 ? 1 : m == Marker::U16 ? 2 : m == Marker::U32 ? 4 : 8;
            VORN_TRY_LET(v, data(n));
            r.u = v;
            return r;
        }
        case Marker::I8: case Marker::I16: case Marker::I32: case Marker::I64: {
            const size_t n = m == Marker::I8 ? 1 : m == Marker::I16 ? 2 : m == Marker::I32 ? 4 : 8;
            VORN_TRY_LET(v, data(n));
            int64_t s;
            // Eight bytes are already two's complement and are cast directly. Shorter forms flip
            // and subtract the sign bit: for n = 2 and v = 0xfffe, v ^ 0x8000 is 0x7ffe, and
            // subtracting 0x8000 wraps to the 64-bit pattern of -2.
            if (n == 8) {
                s = static_cast<int64_t>(v);
            } else {
                const uint64_t sign = uint64_t{1} << (n * 8 - 1);
                s = static_cast<int64_t>((v ^ sign) - sign);  // sign-extend
            }
            if (s < 0) {
                r.negative = true;
                r.s = s;
            } else {
                r.u = static_cast<uint64_t>(s);
            }
            return r;
        }
        default:
            return err(NumValueReadError{NumValueReadError::Kind::TypeMismatch});
    }
}

Result<uint32_t, ValueReadError> Reader::read_array_len() {
    VORN_TRY_LET(b, read_marker_byte());
    switch (marker_of(b)) {
        // A fixarray keeps its count in the low four bits, so 0x93 is an array of 3. Counts are
        // not checked against the bytes left; the caller reads the elements.
        case Marker::FixArray: return uint32_t{b & 0x0fu};
        case Marker::Array16: { VORN_TRY_LET(v, read_be(2)); return static_cast<uint32_t>(v); }
        case Marker::Array32: { VORN_TRY_LET(v, read_be(4)); return static_cast<uint32_t>(v); }
        default: return err(kMismatch);
    }
}

Result<uint32_t, ValueReadError> Reader::read_map_len() {
    VORN_TRY_LET(b, read_marker_byte());
    switch (marker_of(b)) {
        // Counts entries, not elements: a map of 2 holds four elements, keys and values
        // alternating.
        case Marker::FixMap: return uint32_t{b & 0x0fu};
        case Marker::Map16: { VORN_TRY_LET(v, read_be(2)); return static_cast<uint32_t>(v); }
        case Marker::Map32: { VORN_TRY_LET(v, read_be(4)); return static_cast<uint32_t>(v); }
        default: return err(kMismatch);
    }
}

Result<bool, ValueReadError> Reader::read_bool() {
    VORN_TRY_LET(b, read_marker_byte());
    if (b == 0xc2) return false;
    if (b == 0xc3) return true;
    return err(kMismatch);
}

Result<void, ValueReadError> Reader::read_nil() {
    VORN_TRY_LET(b, read_marker_byte());
    if (b == 0xc0) return {};
    return err(kMismatch);
}

Result<uint32_t, ValueReadError> Reader::read_str_len() {
    VORN_TRY_LET(b, read_marker_byte());
    switch (marker_of(b)) {
        // A fixstr keeps its length in the low five bits, so 0xa5 announces 5 bytes. Only the
        // header is read; the bytes follow through read_bytes or skip_bytes.
        case Marker::FixStr: return uint32_t{b & 0x1fu};
        case Marker::Str8: { VORN_TRY_LET(v, read_be(1)); return static_cast<uint32_t>(v); }
        case Marker::Str16: { VORN_TRY_LET(v, read_be(2)); return static_cast<uint32_t>(v); }
        case Marker::Str32: { VORN_TRY_LET(v, read_be(4)); return static_cast<uint32_t>(v); }
        default: return err(kMismatch);
    }
}

Result<uint32_t, ValueReadError> Reader::read_bin_len() {
    VORN_TRY_LET(b, read_marker_byte());
    switch (marker_of(b)) {
        // Bin has no fixed form, so bin 8 is the shortest header a reader can meet.
        case Marker::Bin8: { VORN_TRY_LET(v, read_be(1)); return static_cast<uint32_t>(v); }
        case Marker::Bin16: { VORN_TRY_LET(v, read_be(2)); return static_cast<uint32_t>(v); }
        case Marker::Bin32: { VORN_TRY_LET(v, read_be(4)); return static_cast<uint32_t>(v); }
        default: return err(kMismatch);
    }
}

// The span points into the reader's input and stays usable only while the buffer given to the
// constructor lives. A short read jumps to the end, as read_be does.
Result<std::span<const uint8_t>, IoError> Reader::read_bytes(size_t n) {
    if (remaining() < n) {
        pos_ = data_.size();
        return err(IoError{});
    }
    auto r = data_.subspan(pos_, n);
    pos_ += n;
    return r;
}

Result<void, IoError> Reader::skip_bytes(size_t n) {
    if (remaining() < n) {
        pos_ = data_.size();
        return err(IoError{});
    }
    pos_ += n;
    return {};
}

Result<void, ValueReadError> Reader::skip_value() {
    // pending counts elements still to walk; an array adds its count, a map twice its count for
    // keys and values. Example [1, {"a": 2}]: 0x92 leaves 2 pending, 0x01 leaves 1, 0x81 leaves 2,
    // the fixstr skips 1 byte and leaves 1, 0x02 leaves 0.
    uint64_t pending = 1;
    while (pending > 0) {
        --pending;
        VORN_TRY_LET(b, read_marker_byte());
        const Marker m = marker_of(b);
        uint64_t skip = 0;  // payload bytes after the marker and its length field
        switch (m) {
            case Marker::PosFixInt: case Marker::NegFixInt: case Marker::Nil:
            case Marker::False: case Marker::True:
                break;
            case Marker::Reserved:
                return err(kMismatch);
            case Marker::FixMap: pending += 2ull * (b & 0x0f); break;
            case Marker::FixArray: pending += b & 0x0f; break;
            case Marker::FixStr: skip = b & 0x1f; break;
            case Marker::U8: case Marker::I8: skip = 1; break;
            case Marker::U16: case Marker::I16: skip = 2; break;
            case Marker::U32: case Marker::I32: case Marker::F32: skip = 4; break;
            case Marker::U64: case Marker::I64: case Marker::F64: skip = 8; break;
            // Fixext sizes include the type byte after the marker: fixext 1 is one type byte and
            // one data byte.
            case Marker::FixExt1: skip = 2; break;
            case Marker::FixExt2: skip = 3; break;
            case Marker::FixExt4: skip = 5; break;
            case Marker::FixExt8: skip = 9; break;
            case Marker::FixExt16: skip = 17; break;
            case Marker::Bin8: case Marker::Str8: { VORN_TRY_LET(n, read_be(1)); skip = n; break; }
            case Marker::Bin16: case Marker::Str16: { VORN_TRY_LET(n, read_be(2)); skip = n; break; }
            case Marker::Bin32: case Marker::Str32: { VORN_TRY_LET(n, read_be(4)); skip = n; break; }
            // Ext lengths count data only; the type byte adds one.
            case Marker::Ext8: { VORN_TRY_LET(n, read_be(1)); skip = n + 1; break; }
            case Marker::Ext16: { VORN_TRY_LET(n, read_be(2)); skip = n + 1; break; }
            case Marker::Ext32: { VORN_TRY_LET(n, read_be(4)); skip = n + 1; break; }
            case Marker::Array16: { VORN_TRY_LET(n, read_be(2)); pending += n; break; }
            case Marker::Array32: { VORN_TRY_LET(n, read_be(4)); pending += n; break; }
            // n is 64-bit, so 2 * n for the largest map 32 count cannot wrap.
            case Marker::Map16: { VORN_TRY_LET(n, read_be(2)); pending += 2 * n; break; }
            case Marker::Map32: { VORN_TRY_LET(n, read_be(4)); pending += 2 * n; break; }
        }
        // A payload longer than what is left jumps to the end and fails, as read_be does.
        if (skip > remaining()) {
            pos_ = data_.size();
            return err(kDataErr);
        }
        pos_ += skip;
    }
    return {};
}

// Compares against the space left instead of adding n to pos_, so a huge n cannot wrap the check.
// Nothing is written on failure, and memcpy is skipped for n of zero, where p may be the null data
// pointer of an empty span.
bool SliceSink::put(const uint8_t* p, size_t n) noexcept {
    if (out_.size() - pos_ < n) return false;
    if (n) std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
    return true;
}

template <class Sink>
Result<void, SerializationError> Writer<Sink>::element(const uint8_t* p, size_t n) {
    if (!sink_.put(p, n)) return err(SerializationError{SerializationError::Kind::ValueWrite});
    return {};
}

namespace {
constexpr SerializationError kValueWrite{SerializationError::Kind::ValueWrite};

// Writes the low N bytes of v most significant first: put_be<2> of 0x1234 gives 0x12, 0x34.
template <size_t N>
void put_be(uint8_t* out, uint64_t v) {
    for (size_t i = 0; i < N; ++i) out[i] = static_cast<uint8_t>(v >> (8 * (N - 1 - i)));
}
}  // namespace

template <class Sink>
Result<void, SerializationError> Writer<Sink>::nil() {
    const uint8_t b = 0xc0;
    return element(&b, 1);
}

template <class Sink>
Result<void, SerializationError> Writer<Sink>::f32(float v) {
    uint8_t buf[5] = {0xca};
    put_be<4>(buf + 1, std::bit_cast<uint32_t>(v));
    return element(buf, 5);
}

template <class Sink>
Result<void, SerializationError> Writer<Sink>::f64(double v) {
    uint8_t buf[9] = {0xcb};
    put_be<8>(buf + 1, std::bit_cast<uint64_t>(v));
    return element(buf, 9);
}

template <class Sink>
Result<void, SerializationError> Writer<Sink>::str(std::string_view s) {
    const size_t n = s.size();
    if (n > UINT32_MAX) return err(kValueWrite);
    uint8_t buf[5];
    size_t h;
    // A 5-byte string gets 0xa5, 200 bytes get 0xd9 0xc8, 300 bytes get 0xda 0x01 0x2c. The header
    // goes out before the payload, so a failed payload leaves the header in the sink.
    if (n <= 31) { buf[0] = static_cast<uint8_t>(0xa0 | n); h = 1; }
    else if (n <= 0xff) { buf[0] = 0xd9; buf[1] = static_cast<uint8_t>(n); h = 2; }
    else if (n <= 0xffff) { buf[0] = 0xda; put_be<2>(buf + 1, n); h = 3; }
    else { buf[0] = 0xdb; put_be<4>(buf + 1, n); h = 5; }
    VORN_TRY(element(buf, h));
    return raw(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), n));
}

template <class Sink>
Result<void, SerializationError> Writer<Sink>::ext(int8_t type, std::span<const uint8_t> data) {
    const size_t n = data.size();
    if (n > UINT32_MAX) return err(kValueWrite);
    uint8_t buf[6];
    size_t h;
    // Sizes 1, 2, 4, 8 and 16 take a one-byte fixext marker; any other size, zero included, takes
    // ext 8/16/32 with a length field. The type byte follows the length, so buf needs at most 5 +
    // 1 bytes: a 3-byte payload starts 0xc7 0x03 type.
    switch (n) {
        case 1: buf[0] = 0xd4; h = 1; break;
        case 2: buf[0] = 0xd5; h = 1; break;
        case 4: buf[0] = 0xd6; h = 1; break;
        case 8: buf[0] = 0xd7; h = 1; break;
        case 16: buf[0] = 0xd8; h = 1; break;
        default:
            if (n <= 0xff) { buf[0] = 0xc7; buf[1] = static_cast<uint8_t>(n); h = 2; }
            else if (n <= 0xffff) { buf[0] = 0xc8; put_be<2>(buf + 1, n); h = 3; }
            else { buf[0] = 0xc9; put_be<4>(buf + 1, n); h = 5; }
    }
    buf[h++] = static_cast<uint8_t>(type);
    VORN_TRY(element(buf, h));
    return raw(data);
}

template <class Sink>
Result<void, SerializationError> Writer<Sink>::uint(uint64_t v) {
    uint8_t buf[9];
    // Values up to 0x7f are their own one-byte positive fixint; larger ones take the smallest
    // width, 300 becoming 0xcd 0x01 0x2c.
    if (v <= 0x7f) {
        buf[0] = static_cast<uint8_t>(v);
        return element(buf, 1);
    }
    size_t n;
    if (v <= 0xff) { buf[0] = 0xcc; n = 1; }
    else if (v <= 0xffff) { buf[0] = 0xcd; n = 2; }
    else if (v <= 0xffffffffull) { buf[0] = 0xce; n = 4; }
    else { buf[0] = 0xcf; n = 8; }
    for (size_t i = 0; i < n; ++i) buf[1 + i] = static_cast<uint8_t>(v >> (8 * (n - 1 - i)));
    return element(buf, n + 1);
}

template <class Sink>
Result<void, SerializationError> Writer<Sink>::sint(int64_t v) {
    // Non-negative values go through uint, so 5 is written 0x05 and 200 as 0xcc 0xc8, never in a
    // signed form.
    if (v >= 0) return uint(static_cast<uint64_t>(v));
    uint8_t buf[9];
    // From -32 to -1 the low byte of the two's complement is a negative fixint: -1 gives 0xff, -32
    // gives 0xe0.
    if (v >= -32) {
        buf[0] = static_cast<uint8_t>(v);
        return element(buf, 1);
    }
    size_t n;
    if (v >= INT8_MIN) { buf[0] = 0xd0; n = 1; }
    else if (v >= INT16_MIN) { buf[0] = 0xd1; n = 2; }
    else if (v >= INT32_MIN) { buf[0] = 0xd2; n = 4; }
    else { buf[0] = 0xd3; n = 8; }
    // The checks above chose n so the low n bytes of the two's complement hold the value: -33
    // becomes 0xd0 0xdf, -200 becomes 0xd1 0xff 0x38.
    const auto u = static_cast<uint64_t>(v);
    for (size_t i = 0; i < n; ++i) buf[1 + i] = static_cast<uint8_t>(u >> (8 * (n - 1 - i)));
    return element(buf, n + 1);
}

template <class Sink>
Result<void, SerializationError> Writer<Sink>::u32_fixed(uint32_t v) {
    const uint8_t buf[5] = {0xce, static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return element(buf, 5);
}

template <class Sink>
Result<void, SerializationError> Writer<Sink>::boolean(bool v) {
    const uint8_t b = v ? 0xc3 : 0xc2;
    return element(&b, 1);
}

namespace {
// Shared by array_len and map_len: counts up to fix_max sit in the marker's low bits, then 16- and
// 32-bit forms follow. put is the caller's callback, so its failure comes back unchanged. An array
// of 16 becomes 0xdc 0x00 0x10.
template <class W>
Result<void, SerializationError> len_header(W&& put, uint32_t n, uint8_t fix_base, uint32_t fix_max,
                                            uint8_t m16, uint8_t m32) {
    uint8_t buf[5];
    if (n <= fix_max) {
        buf[0] = static_cast<uint8_t>(fix_base | n);
        return put(buf, 1);
    }
    if (n <= 0xffff) {
        buf[0] = m16;
        buf[1] = static_cast<uint8_t>(n >> 8);
        buf[2] = static_cast<uint8_t>(n);
        return put(buf, 3);
    }
    buf[0] = m32;
    for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
    return put(buf, 5);
}
}  // namespace

template <class Sink>
Result<void, SerializationError> Writer<Sink>::array_len(size_t n) {
    // The check runs on size_t before narrowing to uint32_t, so a count above 2^32 - 1 fails
    // rather than wrapping.
    if (n > UINT32_MAX) return err(kValueWrite);
    return len_header([this](const uint8_t* p, size_t k) { return element(p, k); }, static_cast<uint32_t>(n), 0x90,
                      15, 0xdc, 0xdd);
}

template <class Sink>
Result<void, SerializationError> Writer<Sink>::map_len(size_t n) {
    if (n > UINT32_MAX) return err(kValueWrite);
    return len_header([this](const uint8_t* p, size_t k) { return element(p, k); }, static_cast<uint32_t>(n), 0x80,
                      15, 0xde, 0xdf);
}

template <class Sink>
Result<void, SerializationError> Writer<Sink>::bin(std::span<const uint8_t> bytes) {
    const size_t n = bytes.size();
    if (n > UINT32_MAX) return err(kValueWrite);
    uint8_t buf[5];
    size_t h;
    // With no fixed form for bin, even an empty span gets the two-byte header 0xc4 0x00.
    if (n <= 0xff) { buf[0] = 0xc4; buf[1] = static_cast<uint8_t>(n); h = 2; }
    else if (n <= 0xffff) { buf[0] = 0xc5; buf[1] = static_cast<uint8_t>(n >> 8); buf[2] = static_cast<uint8_t>(n); h = 3; }
    else {
        buf[0] = 0xc6;
        for (int i = 0; i < 4; ++i) buf[1 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
        h = 5;
    }
    VORN_TRY(element(buf, h));
    return raw(bytes);
}

template <class Sink>
Result<void, SerializationError> Writer<Sink>::raw(std::span<const uint8_t> bytes) {
    if (!sink_.put(bytes.data(), bytes.size())) return err(SerializationError{SerializationError::Kind::IO});
    return {};
}

// The member definitions are in this file, so these two sinks are the Sink types Writer links
// with; the header's extern declarations keep other files from instantiating them again.
template class Writer<VecSink>;
template class Writer<SliceSink>;

}  // namespace vorn::msgpack

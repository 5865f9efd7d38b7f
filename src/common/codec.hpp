// MessagePack primitives at the marker level: a cursor reader over borrowed bytes and
// writers for a growable or a fixed buffer. Wire formats that fix the exact form of
// each element (media datagrams, socket framing) are built from these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace vorn::msgpack {

// Marker families, as far as readers need to tell them apart.
enum class Marker : uint8_t {
    PosFixInt, FixMap, FixArray, FixStr, Nil, Reserved, False, True,
    Bin8, Bin16, Bin32, Ext8, Ext16, Ext32, F32, F64,
    U8, U16, U32, U64, I8, I16, I32, I64,
    FixExt1, FixExt2, FixExt4, FixExt8, FixExt16,
    Str8, Str16, Str32, Array16, Array32, Map16, Map32, NegFixInt,
};

Marker marker_of(uint8_t byte) noexcept;

// Failure while reading a number.
struct NumValueReadError {
    enum class Kind { InvalidMarkerRead, InvalidDataRead, TypeMismatch, OutOfRange };
    Kind kind;
    std::string to_string() const;
    friend bool operator==(const NumValueReadError&, const NumValueReadError&) = default;
};

// Failure while reading any other element.
struct ValueReadError {
    enum class Kind { InvalidMarkerRead, InvalidDataRead, TypeMismatch };
    Kind kind;
    std::string to_string() const;
    friend bool operator==(const ValueReadError&, const ValueReadError&) = default;
};

// Raw bytes ran out (the reader's I/O fault).
struct IoError {
    std::string to_string() const { return "failed to fill whole buffer"; }
    friend bool operator==(const IoError&, const IoError&) = default;
};

// An integer as it stood on the wire: its marker and its value.
struct RawInt {
    Marker marker;
    bool negative;     // value is `s` when negative, `u` otherwise
    uint64_t u;
    int64_t s;

    template <class T>
    bool fits() const noexcept {
        if (negative) {
            if constexpr (std::is_signed_v<T>) return s >= static_cast<int64_t>(std::numeric_limits<T>::min());
            return false;
        }
        return u <= static_cast<uint64_t>(std::numeric_limits<T>::max());
    }
    template <class T>
    T as() const noexcept { return negative ? static_cast<T>(s) : static_cast<T>(u); }
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> data) noexcept : data_(data) {}

    size_t remaining() const noexcept { return data_.size() - pos_; }
    bool empty() const noexcept { return pos_ == data_.size(); }
    size_t position() const noexcept { return pos_; }
    std::span<const uint8_t> rest() const noexcept { return data_.subspan(pos_); }
    // Takes every remaining byte.
    std::span<const uint8_t> take_rest() noexcept;

    Result<uint8_t, ValueReadError> read_marker_byte();
    // The next marker byte without moving.
    Result<uint8_t, ValueReadError> peek_marker_byte() const;
    Result<RawInt, NumValueReadError> read_raw_int();

    // Any integer form whose value fits T.
    template <class T>
    Result<T, NumValueReadError> read_int() {
        VORN_TRY_LET(raw, read_raw_int());
        if (!raw.template fits<T>()) return err(NumValueReadError{NumValueReadError::Kind::OutOfRange});
        return raw.template as<T>();
    }

    Result<uint32_t, ValueReadError> read_array_len();
    Result<uint32_t, ValueReadError> read_map_len();
    Result<bool, ValueReadError> read_bool();
    Result<void, ValueReadError> read_nil();
    // Str 8/16/32 or fixstr header.
    Result<uint32_t, ValueReadError> read_str_len();
    // Bin 8/16/32 header.
    Result<uint32_t, ValueReadError> read_bin_len();
    // `n` raw bytes as a view into the input.
    Result<std::span<const uint8_t>, IoError> read_bytes(size_t n);
    // Moves past `n` bytes; with fewer remaining, moves to the end and fails.
    Result<void, IoError> skip_bytes(size_t n);

    // Walks one complete element of any type (nested arrays and maps included) without
    // recursion, so deep nesting cannot exhaust the stack.
    Result<void, ValueReadError> skip_value();

private:
    Result<uint64_t, ValueReadError> read_be(size_t n);

    std::span<const uint8_t> data_;
    size_t pos_ = 0;
};

// Failure while writing.
struct SerializationError {
    enum class Kind { ValueWrite, IO };
    Kind kind;
    std::string to_string() const;
    friend bool operator==(const SerializationError&, const SerializationError&) = default;
};

// A growable output buffer.
class VecSink {
public:
    explicit VecSink(std::vector<uint8_t>& out) noexcept : out_(out) {}
    bool put(const uint8_t* p, size_t n) {
        out_.insert(out_.end(), p, p + n);
        return true;
    }
    size_t written() const noexcept { return out_.size(); }

private:
    std::vector<uint8_t>& out_;
};

// A fixed output slice; writes fail once it is full.
class SliceSink {
public:
    explicit SliceSink(std::span<uint8_t> out) noexcept : out_(out) {}
    bool put(const uint8_t* p, size_t n) noexcept;
    size_t written() const noexcept { return pos_; }

private:
    std::span<uint8_t> out_;
    size_t pos_ = 0;
};

// Element writers in the shortest form unless the name says otherwise. Lengths above
// 2^32 - 1, which MessagePack cannot express, fail with ValueWrite.
template <class Sink>
class Writer {
public:
    explicit Writer(Sink& sink) noexcept : sink_(sink) {}

    Result<void, SerializationError> nil();
    Result<void, SerializationError> uint(uint64_t v);
    Result<void, SerializationError> sint(int64_t v);  // shortest, non-negative as unsigned
    Result<void, SerializationError> u32_fixed(uint32_t v);  // always 0xCE + 4 bytes
    Result<void, SerializationError> boolean(bool v);
    Result<void, SerializationError> f32(float v);   // always 0xCA + 4 bytes
    Result<void, SerializationError> f64(double v);  // always 0xCB + 8 bytes
    Result<void, SerializationError> array_len(size_t n);
    Result<void, SerializationError> map_len(size_t n);
    Result<void, SerializationError> bin(std::span<const uint8_t> bytes);
    // Str with the shortest header: fixstr, str 8, str 16 or str 32. The bytes are
    // written as given; callers that need UTF-8 check it themselves.
    Result<void, SerializationError> str(std::string_view s);
    // Fixext 1/2/4/8/16 when the data has one of those sizes, else ext 8/16/32.
    Result<void, SerializationError> ext(int8_t type, std::span<const uint8_t> data);
    Result<void, SerializationError> raw(std::span<const uint8_t> bytes);  // untagged bytes

private:
    Result<void, SerializationError> element(const uint8_t* p, size_t n);
    Sink& sink_;
};

extern template class Writer<VecSink>;
extern template class Writer<SliceSink>;

}  // namespace vorn::msgpack

// MessagePack objects on a byte stream. Room streams carry objects back to back with
// no length prefix or separator, so a reader finds where one ends by walking its
// structure (`skip_object`). `MsgPackBytesDecoder` cuts a growing receive buffer into
// whole objects; `MsgPackEncoder` appends one message to a write buffer. Neither does
// I/O: the stream tasks move the bytes.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/buffer_chain.hpp"
#include "common/codec.hpp"
#include "common/result.hpp"

namespace vorn::msgpack {

// Nesting limit for everything read from a room stream: at most this many containers
// (structs, enumerations, lists, arrays, maps) inside one another.
inline constexpr size_t kMaxNesting = 1024;

// ---------------------------------------------------------------------------
// Walking one object

struct SkipError {
    enum class Kind {
        UnexpectedEof,  // "failed to fill whole buffer": a marker or a length field is cut off
        InvalidData,    // the reserved marker 0xC1
        InvalidSeek,    // a skip beyond the largest representable position
    };
    Kind kind;
    std::string to_string() const;
    friend bool operator==(const SkipError&, const SkipError&) = default;
};

// A read position in a byte string. After a skip it may lie beyond the end.
struct ByteCursor {
    std::span<const uint8_t> bytes;
    uint64_t position = 0;
};

// Advances `cursor` over exactly one MessagePack object without decoding values and
// without recursion. Skipping string, binary or extension payloads past the end of the
// bytes is not an error here: the cursor then ends beyond `bytes.size()`, which callers
// treat as an incomplete object. On failure the cursor rests at the start of the element
// that failed.
Result<void, SkipError> skip_object(ByteCursor& cursor);

// ---------------------------------------------------------------------------
// Errors

// A stream object could not be cut out or decoded.
struct DecodeError {
    enum class Kind {
        Io,                 // the stream or the object walk failed; `text` says how
        InvalidMarkerRead,  // "failed to read MessagePack marker"
        InvalidDataRead,    // "failed to read MessagePack data"
        TypeMismatch,       // "the type decoded isn't match with the expected one"
        OutOfRange,         // "out of range integral type conversion attempted"
        Deserialize,        // the message reader's own text (missing field, unknown variant, ...)
    };
    Kind kind;
    std::string text;  // Io and Deserialize only

    static DecodeError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static DecodeError deserialize(std::string text) { return {Kind::Deserialize, std::move(text)}; }
    static DecodeError from(const SkipError& e) { return io(e.to_string()); }
    static DecodeError from(const IoError& e) { return io(e.to_string()); }
    static DecodeError from(const ValueReadError& e);
    static DecodeError from(const NumValueReadError& e);

    std::string to_string() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

// A message could not be written.
struct EncodeError {
    enum class Kind {
        Io,       // the stream write failed (reported by the stream task)
        Framing,  // the MessagePack writer failed
    };
    Kind kind;
    std::string text;  // the inner error's text

    static EncodeError io(std::string text) { return {Kind::Io, std::move(text)}; }
    static EncodeError framing(const SerializationError& e) { return {Kind::Framing, e.to_string()}; }

    const std::string& to_string() const noexcept { return text; }
    friend bool operator==(const EncodeError&, const EncodeError&) = default;
};

// ---------------------------------------------------------------------------
// Cutting a stream into objects

// Whole MessagePack objects out of the bytes of one receive stream. The stream task
// pushes every chunk it reads and takes objects out as they complete; each object comes
// out as its own contiguous byte string, which the caller decodes into the message it
// expects (or into a generic value, for events).
//
// The buffer is a BufferChain, so pushing a chunk never copies what is already held.
// Each call looks at one object only. An object that is still incomplete is not walked
// again from its start on the next call: the walk resumes where it stopped, which gives
// the same answers as walking the whole buffer each time at a fraction of the cost.
class MsgPackBytesDecoder {
public:
    // An object larger than this is refused rather than buffered without bound.
    static constexpr size_t kDefaultMaxObjectSize = size_t{16} << 20;

    explicit MsgPackBytesDecoder(size_t max_object_size = kDefaultMaxObjectSize) noexcept
        : max_object_size_(max_object_size) {}

    void push(std::vector<uint8_t> chunk) { chain_.push(std::move(chunk)); }
    void push(std::span<const uint8_t> chunk) { chain_.push(chunk); }

    // The next whole object, removed from the buffer; nothing when the buffer does not
    // yet hold a whole object (read more and call again); or an error: the reserved
    // marker 0xC1 (invalid data), or an object larger than the size limit (reported as
    // soon as the walk shows it, before anything after that point is looked at, so the
    // same bytes give the same answer however they are split into chunks). An error
    // leaves the buffer as it was, so the stream cannot be read further.
    Result<std::optional<std::vector<uint8_t>>, DecodeError> next();

    size_t buffered() const noexcept { return chain_.size(); }
    // Hands back the bytes received but not yet taken out as objects (for a stream whose
    // payload after its hello is not MessagePack), leaving the decoder empty.
    std::vector<uint8_t> take_buffered();

private:
    struct Walk {
        uint64_t position = 0;  // where the next element starts (may lie beyond the buffer)
        uint64_t pending = 1;   // elements still to walk, the one at `position` included
    };

    BufferChain chain_;
    size_t max_object_size_;
    Walk walk_;
};

// ---------------------------------------------------------------------------
// Writing messages

// A message that can write itself as one MessagePack object.
template <class M>
concept MsgPackMessage = requires(const M& m, std::vector<uint8_t>& out) {
    { m.write_msgpack(out) } -> std::same_as<Result<void, SerializationError>>;
};

// Appends one message to a stream's write buffer. On failure the buffer is left as it
// was, so a failed message never leaves half an object behind.
class MsgPackEncoder {
public:
    template <MsgPackMessage M>
    Result<void, EncodeError> encode(const M& message, std::vector<uint8_t>& out) const {
        const size_t before = out.size();
        auto r = message.write_msgpack(out);
        if (!r) {
            out.resize(before);
            return err(EncodeError::framing(r.error()));
        }
        return {};
    }
};

}  // namespace vorn::msgpack

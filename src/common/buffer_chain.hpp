// A queue of received byte chunks, consumed from the front. Stream readers append
// each chunk as it arrives; decoders read through a `Cursor` without changing the
// chain and, once a whole item has decoded, advance the chain by what the cursor
// consumed. An item that is still incomplete leaves the chain as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

namespace vorn {

class BufferChain {
public:
    // A read position inside a chain. It stays valid until the chain is changed.
    class Cursor {
    public:
        // Bytes between the cursor and the end of the chain.
        size_t remaining() const noexcept { return chain_->size() - consumed_; }
        // Bytes read since the cursor was taken from the chain.
        size_t consumed() const noexcept { return consumed_; }

        std::optional<uint8_t> peek_u8() const noexcept;
        std::optional<uint8_t> read_u8() noexcept;
        // Copies `out.size()` bytes and moves past them; with fewer remaining, copies
        // nothing and returns false.
        bool read(std::span<uint8_t> out) noexcept;
        // The next `n` bytes as a new vector, or nothing (and no move) when fewer remain.
        std::optional<std::vector<uint8_t>> read_vec(size_t n);
        // Moves past `n` bytes; with fewer remaining, stays and returns false.
        bool skip(size_t n) noexcept;

    private:
        friend class BufferChain;
        explicit Cursor(const BufferChain& chain) noexcept
            : chain_(&chain), offset_(chain.front_offset_) {}

        const BufferChain* chain_;
        size_t chunk_ = 0;   // index into the chain's chunks
        size_t offset_ = 0;  // offset inside that chunk
        size_t consumed_ = 0;
    };

    // Appends a chunk; empty chunks are dropped.
    void push(std::vector<uint8_t> chunk);
    void push(std::span<const uint8_t> chunk);

    // Unread bytes.
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

    Cursor cursor() const noexcept { return Cursor(*this); }

    // Drops the first `n` unread bytes. Advancing past the end is a program error:
    // it reports "unexpected end of data" and aborts.
    void advance(size_t n);

    // Takes every unread byte out of the chain, in order, leaving it empty.
    std::vector<uint8_t> take_all();

private:
    std::deque<std::vector<uint8_t>> chunks_;
    size_t front_offset_ = 0;  // bytes of chunks_.front() already consumed
    size_t size_ = 0;
};

}  // namespace vorn

/*
 * Keeps received bytes as a deque of non-empty chunks, an offset into the front chunk and a count
 * of unread bytes. A Cursor reads across chunk boundaries without changing the chain; advance then
 * drops what was decoded, and take_all drains the rest. push and advance keep the front offset
 * strictly inside the front chunk, which peek_u8 and read rely on.
 */
#include "common/buffer_chain.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn {

std::optional<uint8_t> BufferChain::Cursor::peek_u8() const noexcept {
    if (remaining() == 0) return std::nullopt;
    // Chunks are never empty, and a cursor never rests at the end of a chunk that has
    // a successor, so the byte is in the current chunk.
    return chain_->chunks_[chunk_][offset_];
}

std::optional<uint8_t> BufferChain::Cursor::read_u8() noexcept {
    auto b = peek_u8();
    if (b) skip(1);
    return b;
}

bool BufferChain::Cursor::read(std::span<uint8_t> out) noexcept {
    if (out.size() > remaining()) return false;
    size_t done = 0;
    while (done < out.size()) {
        const auto& chunk = chain_->chunks_[chunk_];
        const size_t n = std::min(out.size() - done, chunk.size() - offset_);
        std::memcpy(out.data() + done, chunk.data() + offset_, n);
        done += n;
        skip(n);
    }
    return true;
}

std::optional<std::vector<uint8_t>> BufferChain::Cursor::read_vec(size_t n) {
    if (n > remaining()) return std::nullopt;
    std::vector<uint8_t> out(n);
    read(out);
    return out;
}

// The loop stops at the last chunk, so a cursor at the very end rests on that chunk's end.
// Example: chunks of 3 and 5 bytes, offset 2, skip 4: offset 6 passes chunk 0, leaving chunk 1 at
// offset 3.
bool BufferChain::Cursor::skip(size_t n) noexcept {
    if (n > remaining()) return false;
    consumed_ += n;
    offset_ += n;
    while (chunk_ < chain_->chunks_.size() && offset_ >= chain_->chunks_[chunk_].size() &&
           chunk_ + 1 < chain_->chunks_.size()) {
        offset_ -= chain_->chunks_[chunk_].size();
        ++chunk_;
    }
    return true;
}

void BufferChain::push(std::vector<uint8_t> chunk) {
    if (chunk.empty()) return;
    size_ += chunk.size();
    chunks_.push_back(std::move(chunk));
}

void BufferChain::push(std::span<const uint8_t> chunk) { push(std::vector<uint8_t>(chunk.begin(), chunk.end())); }

void BufferChain::advance(size_t n) {
    if (n > size_) {
        std::fputs("unexpected end of data\n", stderr);
        std::abort();
    }
    size_ -= n;
    // A chunk consumed exactly is popped, never kept with front_offset_ equal to its size: front
    // chunk of 4 at offset 1, advance 3, left is 3, so the chunk goes and the offset resets to 0.
    while (n > 0) {
        const size_t left = chunks_.front().size() - front_offset_;
        if (n < left) {
            front_offset_ += n;
            return;
        }
        n -= left;
        chunks_.pop_front();
        front_offset_ = 0;
    }
}

std::vector<uint8_t> BufferChain::take_all() {
    std::vector<uint8_t> out;
    out.reserve(size_);
    for (size_t i = 0; i < chunks_.size(); ++i) {
        const auto& c = chunks_[i];
        out.insert(out.end(), c.begin() + static_cast<std::ptrdiff_t>(i == 0 ? front_offset_ : 0), c.end());
    }
    chunks_.clear();
    front_offset_ = 0;
    size_ = 0;
    return out;
}

}  // namespace vorn

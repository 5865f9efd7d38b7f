/*
 * Turns bytes from the kernel's getrandom into small helpers: buffer fills, a 64-bit value, a
 * float in [0, 1), a version 4 UUID and effect ids. Every path goes through os_random, which
 * either fills the whole span or ends the process.
 */
#include "common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace vorn {

void os_random(std::span<uint8_t> out) noexcept {
    size_t done = 0;
    // getrandom may return fewer bytes than asked for, so the loop resumes at `done` until the
    // span is full. An empty span returns at once, and EINTR is retried.
    while (done < out.size()) {
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fputs("unable to source randomness\n", stderr);
            std::abort();
        }
        done += static_cast<size_t>(n);
    }
}

namespace {
uint64_t random_u64() noexcept {
    uint8_t b[8];
    os_random(b);
    uint64_t v = 0;
    // Bytes are combined most significant first.
    for (uint8_t x : b) v = (v << 8) | x;
    return v;
}
}  // namespace

float random_f32() noexcept {
    uint8_t b[4];
    os_random(b);
    const uint32_t v = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    // The product is computed exactly in double; rounding to float can reach 1.0 only
    // for values within 2^-25 of it, which are clamped below 1.
    const float f = static_cast<float>(static_cast<double>(v) * 0x1p-32);
    // For example, v = 0xFFFFFFFF gives 1 - 2^-32, which rounds to 1.0f and is returned as the
    // largest float below 1.
    return f < 1.0f ? f : 0x1.fffffep-1f;
}

std::string random_uuid_v4() {
    uint8_t b[16];
    os_random(b);
    // Sets the version nibble to 4 and the top two bits of byte 8 to binary 10. Dashes before
    // bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    b[6] = static_cast<uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
        s.push_back(hex[b[i] >> 4]);
        s.push_back(hex[b[i] & 0x0f]);
    }
    return s;
}

uint32_t EffectId::generate() noexcept {
    static std::mutex mu;
    static std::optional<Mcg31> gen;
    // The mutex covers both the one-time seeding and every step, since a single generator serves
    // all threads.
    std::lock_guard lock(mu);
    if (!gen) {
        // OR with 1 makes the increment odd. Shifting by 33 leaves 31 bits, so the state starts
        // below 2^31, as Mcg31 requires.
        const uint32_t increment = static_cast<uint32_t>(random_u64() >> 32) | 1u;
        const uint32_t state = static_cast<uint32_t>(random_u64() >> 33);
        gen = Mcg31{increment, state};
    }
    uint32_t id;
    // step() keeps 31 bits, so skipping 0 leaves ids from 1 to 2^31 - 1.
    do {
        id = gen->step();
    } while (id == 0);
    return id;
}

}  // namespace vorn


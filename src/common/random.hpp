// Operating-system randomness and the small helpers built on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vorn {

// Fills `out` from the operating system's secure random source. Failing to read it
// is fatal: the process stops with "unable to source randomness".
void os_random(std::span<uint8_t> out) noexcept;

// Uniform fraction in [0, 1).
float random_f32() noexcept;

// Version 4 UUID text, uppercase, 8-4-4-4-12.
std::string random_uuid_v4();

// 31-bit multiplicative congruential generator.
struct Mcg31 {
    uint32_t increment;  // odd
    uint32_t state;      // below 2^31

    uint32_t step() noexcept {
        state = (state * 20501397u + increment) & 0x7fffffffu;
        return state;
    }
};

// Process-wide non-zero effect ids, below 2^31.
struct EffectId {
    static uint32_t generate() noexcept;
};

}  // namespace vorn

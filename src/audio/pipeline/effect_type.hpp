// The kinds of effect a pipeline holds; the numbers are part of the Python surface
// (`VornEffectType`).
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn {

enum class EffectType : uint8_t { Vad = 0, Apm = 1, Vi = 2, Custom = 3 };

// "Vad", "Apm", "Vi" or "Custom".
constexpr std::string_view effect_type_name(EffectType t) noexcept {
    switch (t) {
        case EffectType::Vad: return "Vad";
        case EffectType::Apm: return "Apm";
        case EffectType::Vi: return "Vi";
        case EffectType::Custom: return "Custom";
    }
    return "Custom";
}

}  // namespace vorn

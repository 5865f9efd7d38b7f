#include "module/enum_class.hpp"
#include "module/registry.hpp"

namespace vorn {
enum class EffectType { Vad = 0, Apm = 1, Vi = 2, Custom = 3 };
}

namespace vorn::py_module {

void bind_effect_type(pybind11::module_& m) {
    bind_enum<EffectType>(m, "VornEffectType",
                          {{"Vad", EffectType::Vad}, {"Apm", EffectType::Apm}, {"Vi", EffectType::Vi},
                           {"Custom", EffectType::Custom}},
                          "Kind of an effect in a pipeline: Vad (voice activity detection), Apm (audio "
                          "processing module), Vi (voice isolation) or Custom (supplied by the host).");
}

}  // namespace vorn::py_module

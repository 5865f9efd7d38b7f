// VornPipeline (the effect pipeline of an encoder or decoder) and VornEffectType.
#include "module/pipeline.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "audio/pipeline/effect.hpp"
#include "audio/pipeline/pipeline.hpp"
#include "audio/vad.hpp"
#include "module/enum_class.hpp"
#include "module/error.hpp"
#include "module/registry.hpp"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace vorn::py_module {

namespace {

// What a VornPipeline object holds: one share of the pipeline.
struct PipelineHandle {
    // The handle holds a share of the pipeline, so every VornPipeline object handed out for one
    // encoder or decoder works on the same effects.
    std::shared_ptr<Pipeline> pipeline;
};

// An unsigned integer argument of width U: anything with __index__, else TypeError;
// negative or too large values raise OverflowError.
template <class U>
U unsigned_arg(py::handle value) {
    // `PyNumber_Index` accepts int, bool and anything with `__index__` and raises TypeError for
    // others such as float. `reinterpret_steal` owns the returned reference, so it is released on
    // every exit path.
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    const unsigned long long v = PyLong_AsUnsignedLongLong(number.ptr());
    // An error and the value 2**64-1 both come back as this all-ones value, so only
    // `PyErr_Occurred` tells them apart. Negative ints end up here with OverflowError already set.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    // With U = uint32_t, 4294967296 exceeds 4294967295 and raises "4294967296 does not fit in an
    // unsigned 32-bit integer". Where size_t is 64 bits, this check never fires for it.
    if (v > std::numeric_limits<U>::max()) {
        PyErr_Format(PyExc_OverflowError, "%llu does not fit in an unsigned %d-bit integer", v,
                     static_cast<int>(sizeof(U) * 8));
        throw py::error_already_set();
    }
    return static_cast<U>(v);
}

// The value of a core result, or the VornError carrying its error's text.
template <class T, class E>
T value_or_raise(Result<T, E>&& r) {
    // The error becomes a VornError whose message is the error's display text, raised under the
    // GIL.
    if (!r) throw to_py_err(r.error());
    return std::move(r).value();
}
// Overload for results without a value: it only raises.
template <class E>
void value_or_raise(Result<void, E>&& r) {
    if (!r) throw to_py_err(r.error());
}

// Runs a core call with the GIL released: the pipeline lock may be held by an audio
// thread that itself waits for the GIL.
template <class F>
auto without_gil(F&& f) {
    // The GIL stays released until `unlocked` is destroyed, after `f` returns or throws. Callers
    // therefore wrap `without_gil` in `value_or_raise`, so the conversion to a Python error runs
    // with the GIL held again.
    py::gil_scoped_release unlocked;
    return std::forward<F>(f)();
}

constexpr const char* kClassDoc = R"doc(The effect pipeline of an encoder or decoder.

Every 20 ms block passes through the pipeline's effects in order: on an encoder
before Opus encoding, on a decoder after decoding. Effects are addressed by the id
returned when they are inserted; ids are non-zero and unique within the process.

Not constructible: obtain one from ``VornEncoder.pipeline`` or ``VornDecoder.pipeline``.
All objects obtained for one encoder or decoder refer to the same pipeline. Safe to
use from any thread; calls serialise with audio processing on the pipeline's lock.)doc";

// The first lines are the text signatures that `inspect.signature` reads.
constexpr const char* kMoveEffectDoc = R"doc(move_effect($self, effect_id, new_index)
--

Moves an effect. ``new_index`` names a position in the list before the move:
moving the first of [A, B, C] to 2 gives [B, A, C], to 3 gives [B, C, A].

Raises VornError when ``new_index`` is greater than the number of effects or the
id is unknown.)doc";

constexpr const char* kRemoveEffectDoc = R"doc(remove_effect($self, effect_id)
--

Removes an effect and releases it.

Raises VornError when the id is unknown.)doc";

constexpr const char* kGetEffectIdDoc = R"doc(get_effect_id($self, index)
--

Returns the id of the effect at ``index``.

Raises VornError when ``index`` is not below the number of effects.)doc";

constexpr const char* kGetEffectIndexDoc = R"doc(get_effect_index($self, effect_id)
--

Returns the position of an effect in the pipeline.

Raises VornError when the id is unknown.)doc";

constexpr const char* kGetEffectTypeDoc = R"doc(get_effect_type($self, effect_id)
--

Returns the ``VornEffectType`` of an effect.

Raises VornError when the id is unknown.)doc";

constexpr const char* kDumpDoc = R"doc(dump($self)
--

Returns the pipeline's state as a JSON text: an array with one entry per effect, in
processing order ("[]" when empty).)doc";

constexpr const char* kInsertVadDoc = R"doc(insert_vad($self, index, config)
--

Inserts a voice activity effect configured by ``config`` (a ``VornVadConfig``) before
the effect at ``index`` (``index`` equal to the number of effects appends) and returns
its id. The effect marks each block it passes on as speech or silence and delays the
audio by up to two blocks (40 ms).

Raises VornError when ``index`` is greater than the number of effects.)doc";

constexpr const char* kSetVadConfigDoc = R"doc(set_vad_config($self, effect_id, config)
--

Replaces the configuration of a voice activity effect; its state and queued blocks stay.

Raises VornError when the id is unknown or names an effect of another type.)doc";

constexpr const char* kEffectCountDoc = "The number of effects in the pipeline.";

}  // namespace

// The null check runs before the cast, so no VornPipeline ever holds an empty pointer; every
// method dereferences it unchecked. pybind11 turns std::invalid_argument into ValueError.
py::object make_py_pipeline(std::shared_ptr<Pipeline> pipeline) {
    if (!pipeline) throw std::invalid_argument("make_py_pipeline needs a pipeline");
    // Each call makes a new Python object. Two objects may differ in identity yet share one
    // pipeline.
    return py::cast(PipelineHandle{std::move(pipeline)});
}

void bind_pipeline(py::module_& m) {
    // The docstrings carry their own text signatures.
    py::options options;
    // Disabling lasts while `options` lives, that is, for every binding made in this function.
    // pybind11 then adds no generated signature, and the `$self` lines of the docstrings become
    // `__text_signature__`.
    options.disable_function_signatures();

    // `is_final` forbids subclassing. No `__init__` is bound, so objects come only from
    // `make_py_pipeline`.
    py::class_<PipelineHandle>(m, "VornPipeline", py::is_final(), kClassDoc)
        .def(
            "move_effect",
            [](const PipelineHandle& self, py::handle effect_id, py::handle new_index) {
                // Arguments are taken as raw handles and converted by `unsigned_arg`. A negative
                // or oversized value then gives OverflowError rather than pybind11's
                // overload-mismatch TypeError. Conversion happens before the GIL is released,
                // because it touches Python objects.
                const auto id = unsigned_arg<uint32_t>(effect_id);
                const auto index = unsigned_arg<size_t>(new_index);
                value_or_raise(without_gil([&] { return self.pipeline->move(id, index); }));
            },
            py::arg("effect_id"), py::arg("new_index"), kMoveEffectDoc)
        .def(
            "remove_effect",
            [](const PipelineHandle& self, py::handle effect_id) {
                const auto id = unsigned_arg<uint32_t>(effect_id);
                value_or_raise(without_gil([&] { return self.pipeline->remove(id); }));
            },
            py::arg("effect_id"), kRemoveEffectDoc)
        .def(
            "get_effect_id",
            [](const PipelineHandle& self, py::handle index) {
                const auto i = unsigned_arg<size_t>(index);
                // The id comes back as a plain integer, which pybind11 turns into int after the
                // GIL is taken again.
                return value_or_raise(without_gil([&] { return self.pipeline->get_id(i); }));
            },
            py::arg("index"), kGetEffectIdDoc)
        .def(
            "get_effect_index",
            [](const PipelineHandle& self, py::handle effect_id) {
                const auto id = unsigned_arg<uint32_t>(effect_id);
                return value_or_raise(without_gil([&] { return self.pipeline->get_index(id); }));
            },
            py::arg("effect_id"), kGetEffectIndexDoc)
        .def(
            "get_effect_type",
            [](const PipelineHandle& self, py::handle effect_id) {
                const auto id = unsigned_arg<uint32_t>(effect_id);
                // `EnumMember` lets the value cast to the VornEffectType class that
                // `bind_effect_type` registers.
                const EffectType type = value_or_raise(without_gil([&] { return self.pipeline->get_type(id); }));
                return py::cast(EnumMember<EffectType>{type});
            },
            py::arg("effect_id"), kGetEffectTypeDoc)
        .def(
            "dump",
            [](const PipelineHandle& self) {
                // The JSON text is built while the GIL is still released, so only a std::string
                // crosses back to Python.
                return value_or_raise(without_gil([&] {
                    auto dumped = self.pipeline->dump();
                    // Text an effect reports that is not UTF-8 is replaced, so the dump never fails.
                    return dumped ? Result<std::string, PipelineError>(dumped->dump(
                                        -1, ' ', false, nlohmann::json::error_handler_t::replace))
                                  : Result<std::string, PipelineError>(err(std::move(dumped).error()));
                }));
            },
            kDumpDoc)
        .def(
            "insert_vad",
            [](const PipelineHandle& self, py::handle index, const VadProcessorConfig& config) {
                // `config` is already a C++ object, so the effect can be built with the GIL
                // released. For example, index 0 on an empty pipeline appends, and index 1 raises.
                const auto i = unsigned_arg<size_t>(index);
                return value_or_raise(
                    without_gil([&] { return self.pipeline->insert(i, Effect(VadProcessor(config))); }));
            },
            py::arg("index"), py::arg("config"), kInsertVadDoc)
        .def(
            "set_vad_config",
            [](const PipelineHandle& self, py::handle effect_id, const VadProcessorConfig& config) {
                const auto id = unsigned_arg<uint32_t>(effect_id);
                value_or_raise(without_gil([&] {
                    // The update lambda runs only when the id names a voice activity effect. Any
                    // other type or an unknown id comes back as an error and is raised.
                    return self.pipeline->update_effect_as<VadProcessor>(
                        id, [&](VadProcessor& vad) { vad.set_config(config); });
                }));
            },
            py::arg("effect_id"), py::arg("config"), kSetVadConfigDoc)
        .def_property_readonly(
            "effect_count",
            [](const PipelineHandle& self) { return without_gil([&] { return self.pipeline->len(); }); },
            kEffectCountDoc);
}

namespace {

// Shortest decimal text of a float ("0.9", not "0.8999999761581421").
std::string float_text(float v) {
    // 32 chars leaves ample room for any float in shortest form. `to_chars` writes no terminating
    // zero, so the string is built from the range ending at `r.ptr`.
    std::array<char, 32> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), r.ptr);
}

std::string sensitivity_repr(const SensitivityRange& r) {
    return "VornVadSensitivity(attack_threshold=" + float_text(r.attack_threshold) +
           ", release_threshold=" + float_text(r.release_threshold) + ")";
}

// Gives None for a disabled detector, otherwise a VornVadSensitivity object.
py::object optional_range(const std::optional<SensitivityRange>& r) {
    return r ? py::cast(*r) : py::none();
}

}  // namespace

void bind_vad_config(py::module_& m) {
    // `VornVadConfig()` has the voice activity detector on with the default range and the volume
    // gate off. To switch the detector off, use `disabled()` or set the property to None
    // afterwards.
    py::class_<VadProcessorConfig>(m, "VornVadConfig",
                                   "Configuration of a voice activity effect: the neural voice activity "
                                   "detector and the volume gate, each a VornVadSensitivity or None (off).")
        .def(py::init([](std::optional<SensitivityRange> voice_activity, std::optional<SensitivityRange> volume_gate) {
                 // An omitted or None voice activity range means the default one, enabled.
                 return VadProcessorConfig{voice_activity.value_or(SensitivityRange{}), volume_gate};
             }),
             py::arg("voice_activity") = py::none(), py::arg("volume_gate") = py::none(),
             "VornVadConfig(voice_activity=None, volume_gate=None)")
        .def_static("disabled", &VadProcessorConfig::disabled,
                    "disabled()\n\nA configuration with both detectors off: every block passes as speech.")
        .def_property(
            "voice_activity", [](const VadProcessorConfig& c) { return optional_range(c.voice_activity); },
            [](VadProcessorConfig& c, std::optional<SensitivityRange> r) { c.voice_activity = r; },
            "Thresholds on the speech probability (0 to 1), or None for off.")
        .def_property(
            "volume_gate", [](const VadProcessorConfig& c) { return optional_range(c.volume_gate); },
            [](VadProcessorConfig& c, std::optional<SensitivityRange> r) { c.volume_gate = r; },
            "Thresholds on the block's level in dBFS, or None for off.")
        .def("__repr__", [](const VadProcessorConfig& c) {
            // For example, a config built with a range of 0.7 and 0.5 and no gate gives
            // "VornVadConfig(voice_activity=VornVadSensitivity(attack_threshold=0.7,
            // release_threshold=0.5), volume_gate=None)".
            auto part = [](const std::optional<SensitivityRange>& r) { return r ? sensitivity_repr(*r) : "None"; };
            return "VornVadConfig(voice_activity=" + part(c.voice_activity) + ", volume_gate=" + part(c.volume_gate) +
                   ")";
        });

    py::class_<SensitivityRange>(m, "VornVadSensitivity",
                                 "Attack threshold (turns an inactive detector active) and release "
                                 "threshold (below it an active detector votes for silence).")
        .def(py::init([](float attack, float release) { return SensitivityRange{attack, release}; }),
             py::arg("attack_threshold") = 0.9f, py::arg("release_threshold") = 0.8f,
             "VornVadSensitivity(attack_threshold=0.9, release_threshold=0.8)")
        .def_readwrite("attack_threshold", &SensitivityRange::attack_threshold)
        .def_readwrite("release_threshold", &SensitivityRange::release_threshold)
        .def("__repr__", &sensitivity_repr);
}

void bind_effect_type(py::module_& m) {
    // Each Python name maps to one EffectType value; `get_effect_type` returns these members.
    bind_enum<EffectType>(m, "VornEffectType",
                          {{"Vad", EffectType::Vad}, {"Apm", EffectType::Apm}, {"Vi", EffectType::Vi},
                           {"Custom", EffectType::Custom}},
                          "Kind of an effect in a pipeline: Vad (voice activity detection), Apm (audio "
                          "processing module), Vi (voice isolation) or Custom (supplied by the host).");
}

}  // namespace vorn::py_module

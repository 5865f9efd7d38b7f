// VornAudioEncoderConfig and VornEncoder.
#include <pybind11/pybind11.h>

#include <array>

#include "audio/pipeline/encoder.hpp"
#include "module/audio_common.hpp"
#include "module/convert.hpp"
#include "module/error.hpp"
#include "module/registry.hpp"
#include "module/thread_bound.hpp"

namespace py = pybind11;

namespace vorn::py_module {

namespace {

// Fills an EncoderConfig, and this is the only place the bitrate default is resolved.
EncoderConfig make_config(uint32_t sample_rate, bool stereo, bool voip, std::optional<uint32_t> bitrate,
                          uint32_t loss, uint64_t interval) {
    EncoderConfig c;
    c.sample_rate = sample_rate;
    c.stereo = stereo;
    c.application_voip = voip;
    // An absent bitrate depends on stereo. For example, stereo=True with bitrate None gives
    // 128000, and mono gives 32000. Changing stereo later on the config leaves the bitrate as it
    // is.
    c.bitrate_bps = bitrate.value_or(stereo ? 128000 : 32000);
    c.packet_loss_perc = loss;
    c.position_update_interval_ms = interval;
    return c;
}

// Wraps the encoder with a reusable output buffer and the silence state last reported by pop. All
// access goes through core() for the thread check.
class PyEncoder : public ThreadBound {
public:
    PyEncoder(const EncoderConfig& config, PeerId peer_id) : core_(create(config, peer_id)) {}

    Encoder& core() {
        check("VornEncoder");
        return core_;
    }

    py::object pop() {
        Encoder& e = core();
        // Starts as an empty optional because it is declared before the GIL-free block that
        // assigns it.
        Result<std::optional<size_t>, EncoderError> r = std::optional<size_t>{};
        {
            py::gil_scoped_release nogil;
            // The encoder writes into out_ while the GIL is released; only the returned length is
            // read afterwards.
            r = e.pop(out_);
        }
        if (!r) throw to_py_err(r.error());
        // When no datagram is ready, None is returned and last_silent_ stays unchanged, so silence
        // changes are compared only between pops that produced datagrams.
        if (!r->has_value()) return py::none();
        const bool silent = e.is_silent();
        // Because last_silent_ starts true, the first datagram from a non-silent encoder reports
        // changed=True.
        const bool changed = silent != last_silent_;
        last_silent_ = silent;
        // Copies the first **r bytes of out_ into a new bytes object, so later pops can reuse
        // out_.
        return py::make_tuple(py::bytes(reinterpret_cast<const char*>(out_.data()), **r), changed, silent);
    }

private:
    static Encoder create(const EncoderConfig& config, PeerId peer_id) {
        auto e = Encoder::create(config, peer_id);
        // A failed creation is raised to Python, so no VornEncoder exists without a core.
        if (!e) throw to_py_err(e.error());
        return std::move(*e);
    }

    Encoder core_;
    // A single fixed-size array holds each datagram, so pop allocates nothing on the C++ side.
    std::array<uint8_t, kEncoderOutputSize> out_{};
    bool last_silent_ = true;
};

}  // namespace

void bind_encoder(py::module_& m) {
    py::class_<PyEncoder>(m, "VornEncoder",
                          "Turns 32-bit float samples at the caller's rate into Opus media datagrams.\n\n"
                          "Bound to the thread that created it.")
        .def(py::init([](py::object config, py::object peer_id) {
                 // config must be a VornAudioEncoderConfig; peer_id must be an integer that fits
                 // uint32.
                 const auto& c = config_arg<EncoderConfig>(config, "VornAudioEncoderConfig");
                 return std::make_unique<PyEncoder>(c, int_arg<uint32_t>(peer_id, "peer_id"));
             }),
             py::arg("config"), py::arg("peer_id") = 0,
             "VornEncoder(config, peer_id=0)\n\nCreates an encoder; peer_id 0 lets the room stamp the own peer id.")
        .def(
            "push",
            [](PyEncoder& self, py::handle samples) {
                Encoder& e = self.core();
                // Sample conversion, or the float32 buffer export, happens while the GIL is held.
                // The span stays valid until arg goes out of scope after push returns.
                SamplesArg arg(samples, "samples");
                Result<void, EncoderError> r;
                {
                    py::gil_scoped_release nogil;
                    r = e.push(arg.span());
                }
                if (!r) throw to_py_err(r.error());
            },
            py::arg("samples"),
            "push($self, samples)\n\nQueues samples in [-1, 1] (interleaved for stereo): a sequence of floats or a "
            "C-contiguous float32 buffer.")
        .def("pop", &PyEncoder::pop,
             "pop($self)\n\nReturns None when nothing is to be sent, otherwise (datagram, silence_changed, is_silent).")
        .def(
            "set_position",
            [](PyEncoder& self, float x, float y, float z, py::handle channel) {
                Encoder& e = self.core();
                const Channel ch = channel_arg(channel);
                // Both the coordinate conversion and the encoder's set_position can fail, and each
                // failure becomes a Python exception.
                auto p = Position::from_floats(ch, x, y, z);
                if (!p) throw to_py_err(p.error());
                if (auto r = e.set_position(*p); !r) throw to_py_err(r.error());
            },
            py::arg("x"), py::arg("y"), py::arg("z"), py::arg("channel") = 0,
            "set_position($self, x, y, z, channel=0)\n\nSets the position (room units) for a channel 0..=63.")
        .def(
            "clear_position", [](PyEncoder& self, py::handle channel) { self.core().clear_position(channel_arg(channel)); },
            py::arg("channel"), "clear_position($self, channel)\n\nRemoves the position of a channel.")
        .def(
            "dump", [](PyEncoder& self) { return json_to_py(self.core().dump()); },
            "dump($self)\n\nThe encoder's state as a dict.")
        .def_property_readonly("sample_rate", [](PyEncoder& self) { return self.core().sample_rate(); })
        .def_property_readonly("stereo", [](PyEncoder& self) { return self.core().stereo(); })
        .def_property_readonly("is_silent", [](PyEncoder& self) { return self.core().is_silent(); })
        .def_property_readonly("pipeline", [](PyEncoder& self) { return make_py_pipeline(self.core().pipeline()); });
}

void bind_encoder_config(py::module_& m) {
    py::class_<EncoderConfig>(m, "VornAudioEncoderConfig", "Configuration of a VornEncoder.")
        .def(py::init([](py::handle sample_rate, bool stereo, bool voip, py::handle bitrate, py::handle loss,
                         py::handle interval) {
                 std::optional<uint32_t> b;
                 // None leaves the optional empty, so make_config picks 32000 or 128000 from
                 // stereo.
                 if (!bitrate.is_none()) b = int_arg<uint32_t>(bitrate, "bitrate_bps");
                 return make_config(int_arg<uint32_t>(sample_rate, "sample_rate"), stereo, voip, b,
                                    int_arg<uint32_t>(loss, "packet_loss_perc"),
                                    int_arg<uint64_t>(interval, "position_update_interval_ms"));
             }),
             py::arg("sample_rate") = 48000, py::arg("stereo") = false, py::arg("application_voip") = true,
             py::arg("bitrate_bps") = py::none(), py::arg("packet_loss_perc") = 15,
             py::arg("position_update_interval_ms") = 0,
             "VornAudioEncoderConfig(sample_rate=48000, stereo=False, application_voip=True, bitrate_bps=None, "
             "packet_loss_perc=15, position_update_interval_ms=0)\n\n"
             "bitrate_bps defaults to 32000 for mono and 128000 for stereo.")
        .def_static(
            "voice_mono",
            [](py::handle rate) { return make_config(int_arg<uint32_t>(rate, "sample_rate"), false, true, 32000, 15, 0); },
            py::arg("sample_rate"), "Mono voice: VOIP, 32000 bps, 15 % expected loss.")
        .def_static(
            "music_stereo",
            [](py::handle rate) { return make_config(int_arg<uint32_t>(rate, "sample_rate"), true, false, 128000, 15, 0); },
            py::arg("sample_rate"), "Stereo music: 128000 bps, 15 % expected loss.")
        .def_property(
            "sample_rate", [](const EncoderConfig& c) { return c.sample_rate; },
            [](EncoderConfig& c, py::handle v) { c.sample_rate = int_arg<uint32_t>(v, "sample_rate"); })
        .def_readwrite("stereo", &EncoderConfig::stereo)
        .def_readwrite("application_voip", &EncoderConfig::application_voip)
        .def_property(
            "bitrate_bps", [](const EncoderConfig& c) { return c.bitrate_bps; },
            [](EncoderConfig& c, py::handle v) { c.bitrate_bps = int_arg<uint32_t>(v, "bitrate_bps"); })
        .def_property(
            "packet_loss_perc", [](const EncoderConfig& c) { return c.packet_loss_perc; },
            [](EncoderConfig& c, py::handle v) { c.packet_loss_perc = int_arg<uint32_t>(v, "packet_loss_perc"); })
        .def_property(
            "position_update_interval_ms", [](const EncoderConfig& c) { return c.position_update_interval_ms; },
            [](EncoderConfig& c, py::handle v) {
                // The property setters accept integers only. Unlike the constructor, setting
                // bitrate_bps to None raises TypeError.
                c.position_update_interval_ms = int_arg<uint64_t>(v, "position_update_interval_ms");
            })
        .def("__repr__", [](const EncoderConfig& c) {
            // Lists every field, so eval-style round-tripping of the shown values is possible.
            return "VornAudioEncoderConfig(sample_rate=" + std::to_string(c.sample_rate) +
                   ", stereo=" + (c.stereo ? "True" : "False") + ", application_voip=" +
                   (c.application_voip ? "True" : "False") + ", bitrate_bps=" + std::to_string(c.bitrate_bps) +
                   ", packet_loss_perc=" + std::to_string(c.packet_loss_perc) +
                   ", position_update_interval_ms=" + std::to_string(c.position_update_interval_ms) + ")";
        });
}

}  // namespace vorn::py_module

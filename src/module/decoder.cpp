// VornAudioDecoderConfig, VornPosition and VornDecoder.
#include <pybind11/pybind11.h>

#include <charconv>
#include <cmath>
#include <vector>

#include "audio/pipeline/decoder.hpp"
#include "module/audio_common.hpp"
#include "module/convert.hpp"
#include "module/error.hpp"
#include "module/registry.hpp"
#include "module/thread_bound.hpp"

namespace py = pybind11;

namespace vorn::py_module {

namespace {

// Holds the constructor arguments until a VornDecoder is built; the defaults match the Python
// signature.
struct DecoderConfig {
    uint32_t sample_rate = 48000;
    bool stereo = false;
};

// A channel position as reported to Python.
struct PyPosition {
    uint8_t channel;
    float x, y, z;

    static PyPosition from(const Position& p) {
        // The channel is unwrapped with value(), and each coordinate is mapped to a float by
        // coordinate_to_float.
        return {p.channel.value(), coordinate_to_float(p.x), coordinate_to_float(p.y), coordinate_to_float(p.z)};
    }
};

// Shortest decimal text of a float, without a trailing ".0".
std::string short_float(float v) {
    char buf[32];
    // Without a precision argument, to_chars writes the shortest text that reads back to the same
    // float. So 1.0f gives "1" and 0.1f gives "0.1".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, end);
}

// Every Python-facing method and property reaches the decoder through core(), so the ThreadBound
// check runs before any use.
class PyDecoder : public ThreadBound {
public:
    explicit PyDecoder(const DecoderConfig& c) : core_(create(c)) {}

    Decoder& core() {
        check("VornDecoder");
        return core_;
    }

private:
    // A failed creation becomes a Python exception, so a VornDecoder object never exists without a
    // working core.
    static Decoder create(const DecoderConfig& c) {
        auto d = Decoder::create(c.sample_rate, c.stereo);
        if (!d) throw to_py_err(d.error());
        return std::move(*d);
    }
    Decoder core_;
};

}  // namespace

void bind_decoder(py::module_& m) {
    py::class_<PyDecoder>(m, "VornDecoder",
                          "Turns one remote peer's media datagrams back into samples at the caller's rate.\n\n"
                          "Bound to the thread that created it.")
        .def(py::init([](py::object config) { return std::make_unique<PyDecoder>(config_arg<DecoderConfig>(config, "VornAudioDecoderConfig")); }),
             py::arg("config"), "VornDecoder(config)")
        .def(
            "push",
            [](PyDecoder& self, py::handle datagram) {
                Decoder& d = self.core();
                // The bytes view is taken while the GIL is still held, because it uses the Python
                // C API. It keeps the datagram pinned while the GIL is released.
                BytesArg bytes(datagram, "datagram");
                // The result is declared outside the release block so that it outlives the block.
                // The error is then converted after the GIL is reacquired, since to_py_err builds
                // Python objects.
                Result<bool, DecoderError> r = false;
                {
                    py::gil_scoped_release nogil;
                    r = d.push(bytes.span());
                }
                if (!r) throw to_py_err(r.error());
                return *r;
            },
            py::arg("datagram"),
            "push($self, datagram)\n\nTakes one received datagram; returns True when the peer's channel positions "
            "changed.")
        .def(
            "pop",
            [](PyDecoder& self, py::handle num_samples, py::handle out) -> py::object {
                Decoder& d = self.core();
                // Negative or non-integer counts fail here with OverflowError or TypeError before
                // anything is popped.
                const auto n = int_arg<size_t>(num_samples, "num_samples");
                if (!out.is_none()) {
                    FloatOutArg buffer(out, "out");
                    // A larger buffer is allowed. For example, a 960-float buffer with
                    // num_samples=480 has its first 480 floats written and the rest left
                    // untouched.
                    if (buffer.span().size() < n) {
                        PyErr_Format(PyExc_ValueError, "out holds %zu samples, %zu requested", buffer.span().size(), n);
                        throw py::error_already_set();
                    }
                    Result<bool, DecoderError> r = false;
                    {
                        py::gil_scoped_release nogil;
                        r = d.pop(buffer.span().first(n));
                    }
                    if (!r) throw to_py_err(r.error());
                    // The caller's own object is returned, with a new reference, in place of a
                    // list.
                    return py::make_tuple(py::reinterpret_borrow<py::object>(out), *r);
                }
                // With no out buffer, samples are decoded into a temporary vector and then copied
                // into a new list.
                std::vector<float> samples(n);
                Result<bool, DecoderError> r = false;
                {
                    py::gil_scoped_release nogil;
                    r = d.pop(samples);
                }
                if (!r) throw to_py_err(r.error());
                py::list list(n);
                for (size_t i = 0; i < n; ++i) {
                    PyObject* f = PyFloat_FromDouble(samples[i]);
                    if (!f) throw py::error_already_set();
                    // PyList_SET_ITEM fills a slot of the pre-sized list and takes over the
                    // reference. If a later allocation fails, the list frees the items already
                    // stored.
                    PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), f);
                }
                return py::make_tuple(std::move(list), *r);
            },
            py::arg("num_samples"), py::arg("out") = py::none(),
            "pop($self, num_samples, out=None)\n\nProduces exactly num_samples samples (frames x 2 for stereo) and "
            "returns (samples, is_silent). With out, a writable float32 buffer, the samples are written into it and "
            "out is returned in place of a new list.")
        .def(
            "position",
            [](PyDecoder& self, py::handle channel) -> py::object {
                Decoder& d = self.core();
                const Channel ch = channel_arg(channel);
                // Linear search: the first position whose channel matches is returned.
                for (const Position& p : d.positions())
                    if (p.channel == ch) return py::cast(PyPosition::from(p));
                return py::none();
            },
            py::arg("channel"), "position($self, channel)\n\nThe channel's position in the last datagram, or None.")
        .def(
            "dump", [](PyDecoder& self) { return json_to_py(self.core().dump()); },
            "dump($self)\n\nThe decoder's state as a dict.")
        .def_property_readonly("sample_rate", [](PyDecoder& self) { return self.core().sample_rate(); })
        .def_property_readonly("stereo", [](PyDecoder& self) { return self.core().stereo(); })
        .def_property_readonly("peer_id", [](PyDecoder& self) { return self.core().peer_id(); })
        .def_property_readonly("ssrc_id", [](PyDecoder& self) { return self.core().ssrc_id(); })
        .def_property_readonly("pipeline", [](PyDecoder& self) { return make_py_pipeline(self.core().pipeline()); })
        .def_property_readonly("is_silent", [](PyDecoder& self) { return self.core().is_silent(); })
        .def_property_readonly("active_channels", [](PyDecoder& self) { return self.core().active_channels(); })
        .def_property_readonly("positions", [](PyDecoder& self) {
            // Each access builds a new list of PyPosition copies, so changing it has no effect on
            // the decoder.
            py::list out;
            for (const Position& p : self.core().positions()) out.append(py::cast(PyPosition::from(p)));
            return out;
        });
}

void bind_decoder_config(py::module_& m) {
    py::class_<DecoderConfig>(m, "VornAudioDecoderConfig", "Configuration of a VornDecoder.")
        .def(py::init([](py::handle sample_rate, bool stereo) {
                 // sample_rate must fit uint32. A negative rate or one of 2**32 or more raises
                 // OverflowError.
                 return DecoderConfig{int_arg<uint32_t>(sample_rate, "sample_rate"), stereo};
             }),
             py::arg("sample_rate") = 48000, py::arg("stereo") = false,
             "VornAudioDecoderConfig(sample_rate=48000, stereo=False)")
        .def_property(
            "sample_rate", [](const DecoderConfig& c) { return c.sample_rate; },
            [](DecoderConfig& c, py::handle v) { c.sample_rate = int_arg<uint32_t>(v, "sample_rate"); })
        .def_readwrite("stereo", &DecoderConfig::stereo)
        .def("__repr__", [](const DecoderConfig& c) {
            return "VornAudioDecoderConfig(sample_rate=" + std::to_string(c.sample_rate) +
                   ", stereo=" + (c.stereo ? "True" : "False") + ")";
        });
}

void bind_position(py::module_& m) {
    py::class_<PyPosition>(m, "VornPosition", "A peer's position on one channel, in room units.")
        .def_readonly("channel", &PyPosition::channel)
        .def_readonly("x", &PyPosition::x)
        .def_readonly("y", &PyPosition::y)
        .def_readonly("z", &PyPosition::z)
        .def("__repr__", [](const PyPosition& p) {
            // For example: VornPosition(channel=3, x=1, y=0.5, z=-2).
            return "VornPosition(channel=" + std::to_string(p.channel) + ", x=" + short_float(p.x) +
                   ", y=" + short_float(p.y) + ", z=" + short_float(p.z) + ")";
        });
}

}  // namespace vorn::py_module

// VornTokenGenerator: signs room tokens with the key carried by an access key.
#include <string.h>

#include <string>
#include <utility>

#include "common/base64.hpp"
#include "common/token.hpp"
#include "module/error.hpp"
#include "module/registry.hpp"

namespace py = pybind11;

namespace vorn::py_module {
namespace {

// A `str` argument whose type this layer checks itself: the binding layer's own
// argument error shows the value it was given, which may be an access key.
struct StrArg {
    py::object obj;
};

}  // namespace
}  // namespace vorn::py_module

namespace pybind11::detail {
template <>
struct type_caster<vorn::py_module::StrArg> {
    PYBIND11_TYPE_CASTER(vorn::py_module::StrArg, const_name("str"));
    bool load(handle src, bool) {
        value.obj = reinterpret_borrow<object>(src);
        return true;
    }
};
}  // namespace pybind11::detail

namespace vorn::py_module {
namespace {

// The str held by `arg`, or a TypeError naming the parameter and the type given
// (never the value).
py::str require_str(const StrArg& arg, const char* function, const char* parameter) {
    if (!PyUnicode_Check(arg.obj.ptr())) {
        throw py::type_error(std::string(function) + "(): argument '" + parameter + "' must be str, not " +
                             Py_TYPE(arg.obj.ptr())->tp_name);
    }
    return py::reinterpret_borrow<py::str>(arg.obj);
}

// Immutable after creation. Holds the access-key text, so it wipes it when dropped.
class TokenGenerator {
public:
    TokenGenerator(std::string access_key, AccessKey key)
        : access_key_(std::move(access_key)),
          key_(std::move(key)),
          public_key_(public_key_text(key_.signing_key.key_pair.public_key())) {}
    TokenGenerator(const TokenGenerator&) = delete;
    TokenGenerator& operator=(const TokenGenerator&) = delete;
    ~TokenGenerator() {
        if (!access_key_.empty()) explicit_bzero(access_key_.data(), access_key_.size());
    }

    const std::string& access_key() const noexcept { return access_key_; }
    const std::string& key_id() const noexcept { return key_.key_id; }
    const std::string& public_key() const noexcept { return public_key_; }

    std::string sign(std::string_view payload) const {
        return Token::sign(key_.key_id, key_.signing_key, base64::as_bytes(payload));
    }

private:
    std::string access_key_;
    AccessKey key_;
    std::string public_key_;
};

// The UTF-8 bytes of a str. Lone surrogates are kept as their three-byte forms: such
// a text is never valid Base64, and the decoder reports where it goes wrong.
std::string access_key_bytes(const py::str& s) {
    py::object b = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(s.ptr(), "utf-8", "surrogatepass"));
    if (!b) throw py::error_already_set();
    return std::string(PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr())));
}

std::unique_ptr<TokenGenerator> from_access_key_text(std::string text) {
    auto key = AccessKey::parse(text);
    if (!key) {
        // The rejected text may still be (a typo of) a real key.
        if (!text.empty()) explicit_bzero(text.data(), text.size());
        throw to_py_err("invalid access key: " + key.error().to_string());
    }
    return std::make_unique<TokenGenerator>(std::move(text), std::move(key).value());
}

constexpr const char* kClassDoc = R"doc(Creates signed JWT tokens for room authentication.

A generator is made from an existing access key (``from_access_key``) or from a
newly generated one (``generate``); there is no constructor.

Access keys are sensitive credentials: whoever holds one can mint tokens for any
room. Never embed an access key in client code; generate tokens on a secure server
and hand only the tokens to clients.)doc";

constexpr const char* kFromAccessKeyDoc = R"doc(Creates a generator from an existing access key (44 characters of Base64).

Raises VornError when the access key is invalid.)doc";

constexpr const char* kGenerateDoc = R"doc(Creates a generator with a newly generated access key from the operating system's
secure random source. Store ``access_key`` safely to make the same generator again.

Raises VornError when the key cannot be made.)doc";

constexpr const char* kSignDoc = R"doc(Signs ``payload`` (the JSON claims, used exactly as given) and returns a complete
JWT for room authentication.)doc";

constexpr const char* kAccessKeyDoc =
    "The access key: a 44-character Base64 string. It is a secret credential and must be kept secret.";
constexpr const char* kKeyIdDoc =
    "The key id (12 characters). It is embedded in every generated token and tells a verifier which public key "
    "to use.";
constexpr const char* kPublicKeyDoc =
    "The Base64-encoded (URL-safe, unpadded) Ed25519 public key. Hand it to the operator of the service that "
    "verifies the tokens.";

}  // namespace

void bind_token_generator(py::module_& m) {
    py::class_<TokenGenerator>(m, "VornTokenGenerator", py::is_final(), kClassDoc)
        .def_static(
            "from_access_key",
            [](const StrArg& access_key) {
                return from_access_key_text(
                    access_key_bytes(require_str(access_key, "from_access_key", "access_key")));
            },
            py::arg("access_key"), kFromAccessKeyDoc)
        .def_static(
            "generate", [] { return from_access_key_text(AccessKey::create()); }, kGenerateDoc)
        .def(
            "sign",
            [](const TokenGenerator& self, const StrArg& arg) {
                const py::str payload = require_str(arg, "sign", "payload");
                Py_ssize_t size = 0;
                // Strict UTF-8: a str with lone surrogates has no UTF-8 form and raises
                // UnicodeEncodeError. The buffer belongs to `payload`, which stays alive
                // for the whole call.
                const char* data = PyUnicode_AsUTF8AndSize(payload.ptr(), &size);
                if (!data) throw py::error_already_set();
                std::string token;
                {
                    py::gil_scoped_release unlocked;
                    token = self.sign(std::string_view(data, static_cast<size_t>(size)));
                }
                return token;
            },
            py::arg("payload"), kSignDoc)
        .def_property_readonly("access_key", &TokenGenerator::access_key, kAccessKeyDoc)
        .def_property_readonly("key_id", &TokenGenerator::key_id, kKeyIdDoc)
        .def_property_readonly("public_key", &TokenGenerator::public_key, kPublicKeyDoc)
        .def("__repr__", [](const TokenGenerator& self) {
            // Never shows the access key.
            return "<VornTokenGenerator key_id='" + self.key_id() + "'>";
        });
}

}  // namespace vorn::py_module

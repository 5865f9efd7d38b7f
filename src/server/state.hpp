// The server's certificate when none is given: a local CA and a server certificate
// for localhost, 127.0.0.1 and ::1, made at the first start in a state directory and
// reused on later starts. Clients trust the CA through SSL_CERT_FILE.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/token.hpp"

namespace vorn::server {

struct StateError {
    std::string text;
    const std::string& to_string() const noexcept { return text; }
};

// $XDG_STATE_HOME/vorn-server when that variable holds an absolute path, else
// $HOME/.local/state/vorn-server. `getenv` stands in for the environment.
Result<std::string, StateError> default_state_dir(
    const std::function<const char*(const char*)>& getenv = [](const char* name) { return std::getenv(name); });

struct ServerCertificates {
    std::string ca_file;    // absolute path of the CA certificate clients trust
    std::string cert_file;  // the server certificate
    std::string key_file;   // its private key, readable by the owner only
    bool created = false;   // made by this call rather than reused
};

// The certificates in `dir` (created, owner-only, when missing): ca.pem, cert.pem and
// key.pem are reused when all three are there, load, and the server certificate is
// valid for at least another day; otherwise a new set replaces them.
Result<ServerCertificates, StateError> ensure_local_certificates(const std::string& dir);

// The access key: the operator's signing key. Client tokens made with it (for
// example by VornTokenGenerator.from_access_key) are accepted by the gateway and the
// room server, and the server signs its own tokens with it. Its text is the 44
// characters of the access-key format; a key file holds that text, and surrounding
// whitespace (a final newline) is ignored.
struct LoadedAccessKey {
    std::shared_ptr<const AccessKey> key;
    std::optional<std::string> file;  // absolute path, when it came from a file
    bool created = false;             // made by this call
};

inline constexpr const char* kAccessKeyEnv = "VORN_ACCESS_KEY";
inline constexpr const char* kAccessKeyFileName = "access-key";

// From `file` when given; else from the text in `env_value` (the VORN_ACCESS_KEY
// variable) when set; else from `state_dir`/access-key, created (owner-only, 0600) with
// a fresh key when missing. Errors never quote the key.
Result<LoadedAccessKey, StateError> load_access_key(const std::optional<std::string>& file,
                                                    const char* env_value,
                                                    const std::function<Result<std::string, StateError>()>& state_dir);

}  // namespace vorn::server

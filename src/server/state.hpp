// The server's certificate when none is given: a local CA and a server certificate
// for localhost, 127.0.0.1 and ::1, made at the first start in a state directory and
// reused on later starts. Clients trust the CA through SSL_CERT_FILE.
#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include "common/result.hpp"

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

}  // namespace vorn::server

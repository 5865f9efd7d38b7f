/*
 * Picks a state directory from the environment and makes sure it holds a usable local CA, server
 * certificate and key. The existing files are checked first: both certificates must parse, the
 * server certificate must be valid for at least another day, and the certificate and key must load
 * as a TLS config. If any check fails, a whole new set is written into the directory.
 */
#include "server/state.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "common/log.hpp"
#include "common/quic/cert.hpp"
#include "common/quic/tls.hpp"

namespace vorn::server {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    // Reads the whole file; bad() catches a read failure that the end-of-file state alone would
    // not show.
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return contents;
}

// The expiry of the first certificate in a PEM text, or nothing when none loads.
std::optional<time_t> certificate_expiry(const std::string& pem) {
    gnutls_x509_crt_t crt = nullptr;
    if (gnutls_x509_crt_init(&crt) < 0) return std::nullopt;
    // The datum points into pem without copying, so pem must outlive the import.
    gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                         static_cast<unsigned>(pem.size())};
    std::optional<time_t> expiry;
    if (gnutls_x509_crt_import(crt, &datum, GNUTLS_X509_FMT_PEM) >= 0) {
        const time_t t = gnutls_x509_crt_get_expiration_time(crt);
        // An expiry of -1 counts as no usable certificate.
        if (t != static_cast<time_t>(-1)) expiry = t;
    }
    gnutls_x509_crt_deinit(crt);
    return expiry;
}

// Whether the three files make a usable set: the CA loads, the server certificate and
// key load together, and the certificate is good for at least another day.
bool usable(const ServerCertificates& files) {
    const auto ca = read_file(files.ca_file);
    if (!ca || !certificate_expiry(*ca)) return false;
    const auto cert = read_file(files.cert_file);
    if (!cert) return false;
    const auto expiry = certificate_expiry(*cert);
    // For example, a certificate that expires one hour from now is below now+86400, so it is
    // rejected and replaced.
    if (!expiry || *expiry < std::time(nullptr) + 86400) return false;
    // Loads the certificate and key together with ALPN "h3", so a key that fails to load alongside
    // the certificate makes the set unusable.
    return quic::TlsServerConfig::from_pem_files(files.cert_file, files.key_file, {"h3"}).has_value();
}

}  // namespace

Result<std::string, StateError> default_state_dir(const std::function<const char*(const char*)>& getenv) {
    // A relative value is ignored; for example, XDG_STATE_HOME=state falls through to
    // $HOME/.local/state/vorn-server.
    if (const char* xdg = getenv("XDG_STATE_HOME"); xdg && *xdg && fs::path(xdg).is_absolute())
        return (fs::path(xdg) / "vorn-server").string();
    if (const char* home = getenv("HOME"); home && *home)
        return (fs::path(home) / ".local" / "state" / "vorn-server").string();
    return err(StateError{"no state directory: set XDG_STATE_HOME or HOME, or give --state-dir"});
}

Result<ServerCertificates, StateError> ensure_local_certificates(const std::string& dir) {
    std::error_code ec;
    // Made absolute so that the paths returned in ServerCertificates are absolute.
    const fs::path base = fs::absolute(dir, ec);
    if (ec) return err(StateError{"cannot use state directory '" + dir + "': " + ec.message()});
    if (!fs::is_directory(base, ec)) {
        fs::create_directories(base, ec);
        if (ec) return err(StateError{"cannot create state directory '" + base.string() + "': " + ec.message()});
        ::chmod(base.c_str(), 0700);
    }

    ServerCertificates files{(base / "ca.pem").string(), (base / "cert.pem").string(), (base / "key.pem").string(),
                             false};
    // A failure in any of the three files regenerates all of them, not just the bad one.
    if (usable(files)) {
        // The key stays readable by its owner only, whatever happened to it meanwhile.
        ::chmod(files.key_file.c_str(), 0600);
        VORN_DEBUG("using the certificates in {}", base.string());
        return files;
    }

    VORN_INFO("creating a local CA and a server certificate in {}", base.string());
    auto written = quic::write_default_certificates(base.string());
    if (!written) return err(StateError{"cannot create certificates: " + written.error().to_string()});
    // created is set only after the write succeeds.
    files.created = true;
    return files;
}

}  // namespace vorn::server

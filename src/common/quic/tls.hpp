// TLS 1.3 configuration for QUIC with GnuTLS: the client's certificate policy
// (system trust store plus SSL_CERT_FILE, host-name checking, and the two ways to
// relax it), the server's certificate and key, ALPN, and the discarding key log.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/result.hpp"

namespace vorn::quic {

struct TlsError {
    enum class Kind {
        CipherSuite,  // the priority string offers nothing usable for QUIC
        Verifier,     // the platform certificate verifier could not be set up
        Credentials,  // certificate or key could not be loaded
        Session,      // a TLS session could not be created
    };
    Kind kind = Kind::Session;
    std::string text;

    std::string to_string() const { return text; }
};

// How a client checks the server's certificate.
enum class VerifyMode {
    Platform,        // trust store and host name
    IgnoreHostname,  // trust store only: a certificate valid except for its name passes
    NoVerifier,      // anything passes
};

// Per-session state that GnuTLS callbacks reach through the session pointer. The
// ngtcp2 crypto layer reads that pointer as an ngtcp2_crypto_conn_ref, so the
// reference must stay the first member.
struct TlsSessionContext {
    ngtcp2_crypto_conn_ref conn_ref{};
    VerifyMode mode = VerifyMode::Platform;
    std::string server_name;
    std::string verify_failure;  // why the peer's certificate was refused, if it was
};

// The key-log sink of every session: it discards everything it is given.
int key_logger(gnutls_session_t session, const char* label, const gnutls_datum_t* secret);

class TlsClientConfig {
public:
    ~TlsClientConfig();
    TlsClientConfig(const TlsClientConfig&) = delete;
    TlsClientConfig& operator=(const TlsClientConfig&) = delete;

    VerifyMode verify_mode() const { return mode_; }
    const std::vector<std::string>& alpn() const { return alpn_; }

    // A new client session for `server_name` wired to ngtcp2 through `ctx`, which
    // must outlive the session.
    Result<gnutls_session_t, TlsError> new_session(TlsSessionContext& ctx, const std::string& server_name) const;

private:
    friend Result<std::shared_ptr<const TlsClientConfig>, TlsError> tls_client_config(std::vector<std::string>, bool,
                                                                                       bool);
    TlsClientConfig() = default;

    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    VerifyMode mode_ = VerifyMode::Platform;
    std::vector<std::string> alpn_;
};

// Client TLS configuration: the given ALPN identifiers; certificates checked
// against the system trust store plus the anchors in the file named by the
// environment variable SSL_CERT_FILE (read now), with host-name checking, unless
// relaxed by the two flags.
Result<std::shared_ptr<const TlsClientConfig>, TlsError> tls_client_config(std::vector<std::string> alpn,
                                                                            bool allow_invalid_certificates,
                                                                            bool allow_invalid_hostnames);

class TlsServerConfig {
public:
    ~TlsServerConfig();
    TlsServerConfig(const TlsServerConfig&) = delete;
    TlsServerConfig& operator=(const TlsServerConfig&) = delete;

    // Certificate chain and private key from PEM files; clients must offer one of
    // the ALPN identifiers.
    static Result<std::shared_ptr<const TlsServerConfig>, TlsError> from_pem_files(const std::string& cert_file,
                                                                                   const std::string& key_file,
                                                                                   std::vector<std::string> alpn);

    const std::vector<std::string>& alpn() const { return alpn_; }

    Result<gnutls_session_t, TlsError> new_session(TlsSessionContext& ctx) const;

private:
    TlsServerConfig() = default;

    gnutls_certificate_credentials_t cred_ = nullptr;
    gnutls_priority_t priority_ = nullptr;
    std::vector<std::string> alpn_;
};

}  // namespace vorn::quic

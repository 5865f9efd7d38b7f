/*
 * Builds GnuTLS configurations and sessions for QUIC on both sides. tls_client_config and
 * TlsServerConfig::from_pem_files each create a priority cache and certificate credentials once;
 * the config owns them and its destructor frees them. new_session then makes one session per
 * connection through make_session, which applies the shared settings and stores a pointer to the
 * caller's TlsSessionContext in the session. During a client handshake GnuTLS calls verify_peer.
 * It reads the mode and server name from that context and writes any refusal reason back into it.
 * So the context must be filled before the session is created and must outlive the session.
 */
#include "common/quic/tls.hpp"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <cstddef>
#include <cstdlib>
#include <utility>

#include "common/log.hpp"

namespace vorn::quic {

// GnuTLS keeps one user pointer per session, and make_session sets it to the whole
// TlsSessionContext. The ngtcp2 crypto callbacks read that same pointer as a conn_ref, which is
// only sound while conn_ref sits at offset zero.
static_assert(offsetof(TlsSessionContext, conn_ref) == 0, "the crypto layer reads the session pointer as conn_ref");

namespace {

// TLS 1.3 only, with the AEADs QUIC packet protection supports, and no middlebox
// compatibility mode (QUIC forbids it).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "%DISABLE_TLS13_COMPAT_MODE";

// Maps a GnuTLS return code to the library's own message, which every error text here uses.
std::string gnutls_text(int rv) { return gnutls_strerror(rv); }

// Parses the fixed priority string into one cache shared by every session of a config; a parse
// failure is reported as CipherSuite and stops the config from being built.
Result<gnutls_priority_t, TlsError> make_priority() {
    gnutls_priority_t prio = nullptr;
    const char* err_pos = nullptr;
    if (int rv = gnutls_priority_init(&prio, kPriority, &err_pos); rv != 0) {
        return err(TlsError{TlsError::Kind::CipherSuite, "no cipher suite usable for QUIC: " + gnutls_text(rv)});
    }
    return prio;
}

// Turns a verification status into the reason shown to the user.
std::string describe_status(unsigned status, const std::string& server_name) {
    struct Flag {
        unsigned bit;
        const char* text;
    };
    static constexpr Flag kFlags[] = {
        {GNUTLS_CERT_SIGNER_NOT_FOUND, "the certificate issuer is unknown"},
        {GNUTLS_CERT_SIGNER_NOT_CA, "the certificate issuer is not a certificate authority"},
        {GNUTLS_CERT_SIGNATURE_FAILURE, "the certificate signature is invalid"},
        {GNUTLS_CERT_INSECURE_ALGORITHM, "the certificate uses an insecure algorithm"},
        {GNUTLS_CERT_NOT_ACTIVATED, "the certificate is not yet valid"},
        {GNUTLS_CERT_EXPIRED, "the certificate has expired"},
        {GNUTLS_CERT_REVOKED, "the certificate has been revoked"},
        {GNUTLS_CERT_SIGNER_CONSTRAINTS_FAILURE, "the certificate issuer's constraints were violated"},
        {GNUTLS_CERT_PURPOSE_MISMATCH, "the certificate is not valid for a server"},
        {GNUTLS_CERT_MISMATCH, "the certificate does not match the expected one"},
    };
    std::string text;
    auto add = [&](const std::string& part) {
        if (!text.empty()) text += ", ";
        text += part;
    };
    // Collects one phrase per known bit, in table order, joined by commas. For example, a status
    // with the expired and unexpected-owner bits and the name host.example gives "invalid peer
    // certificate: the certificate has expired, the certificate is not valid for 'host.example'".
    for (const auto& f : kFlags) {
        if (status & f.bit) add(f.text);
    }
    // The owner check sits outside the table because its text needs the expected name.
    if (status & GNUTLS_CERT_UNEXPECTED_OWNER) add("the certificate is not valid for '" + server_name + "'");
    // Only when no known bit matched does GnuTLS's own description get used; the library allocates
    // that text and gnutls_free releases it. If printing fails too, the raw number is shown, so
    // the reason is never empty.
    if (text.empty()) {
        gnutls_datum_t out{};
        if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
            text.assign(reinterpret_cast<const char*>(out.data), out.size);
            gnutls_free(out.data);
        } else {
            text = "verification status " + std::to_string(status);
        }
    }
    return "invalid peer certificate: " + text;
}

// Called by GnuTLS once the server's certificate chain has arrived; non-zero ends
// the handshake with an alert.
int verify_peer(gnutls_session_t session) {
    // The context comes from the session pointer set in make_session; without one there is no mode
    // or name to check against, so the handshake is refused.
    auto* ctx = static_cast<TlsSessionContext*>(gnutls_session_get_ptr(session));
    if (ctx == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
    if (ctx->mode == VerifyMode::NoVerifier) return 0;

    unsigned status = 0;
    int rv = 0;
    if (ctx->mode == VerifyMode::IgnoreHostname) {
        // Full chain validation without the name check: only a wrong name is forgiven.
        rv = gnutls_certificate_verify_peers2(session, &status);
    } else {
        rv = gnutls_certificate_verify_peers3(session, ctx->server_name.c_str(), &status);
    }
    // A negative code means verification could not be carried out, while a non-zero status means
    // it ran and rejected the chain. The two cases return different GnuTLS errors, and both store
    // their reason in the context so it can be reported after the alert.
    if (rv < 0) {
        ctx->verify_failure = "invalid peer certificate: " + gnutls_text(rv);
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    if (status != 0) {
        ctx->verify_failure = describe_status(status, ctx->server_name);
        return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    }
    return 0;
}

// Each datum points straight into its string's storage with no copy, so the result is valid only
// while `alpn` is alive and unchanged.
std::vector<gnutls_datum_t> alpn_datums(const std::vector<std::string>& alpn) {
    std::vector<gnutls_datum_t> out;
    out.reserve(alpn.size());
    for (const auto& p : alpn) {
        out.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    }
    return out;
}

}  // namespace

// Returning 0 tells GnuTLS the callback succeeded; label and secret are dropped.
int key_logger(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

// Frees only the handles that exist; a config abandoned partway through its factory arrives here
// with the remaining handles still null.
TlsClientConfig::~TlsClientConfig() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<const TlsClientConfig>, TlsError> tls_client_config(std::vector<std::string> alpn,
                                                                            bool allow_invalid_certificates,
                                                                            bool allow_invalid_hostnames) {
    // The constructor is private, so the object is created with new rather than make_shared.
    std::shared_ptr<TlsClientConfig> cfg(new TlsClientConfig());
    cfg->alpn_ = std::move(alpn);
    // allow_invalid_certificates wins: (true, false) and (true, true) give NoVerifier, (false,
    // true) gives IgnoreHostname, and (false, false) gives Platform.
    cfg->mode_ = allow_invalid_certificates ? VerifyMode::NoVerifier
                 : allow_invalid_hostnames  ? VerifyMode::IgnoreHostname
                                            : VerifyMode::Platform;
    // On failure cfg is destroyed with both handles null, which the destructor skips.
    VORN_TRY_LET(prio, make_priority());
    cfg->priority_ = prio;

    // The handle is reset to null so the destructor never frees a failed allocation.
    if (int rv = gnutls_certificate_allocate_credentials(&cfg->cred_); rv != 0) {
        cfg->cred_ = nullptr;
        return err(TlsError{TlsError::Kind::Verifier, "platform certificate verifier: " + gnutls_text(rv)});
    }
    // NoVerifier never consults trust anchors, so none are loaded. The system-store call returns
    // the number of certificates it added, so only negative values are failures.
    if (cfg->mode_ != VerifyMode::NoVerifier) {
        if (int rv = gnutls_certificate_set_x509_system_trust(cfg->cred_); rv < 0) {
            return err(TlsError{TlsError::Kind::Verifier, "platform certificate verifier: " + gnutls_text(rv)});
        }
        // An unset or empty SSL_CERT_FILE is ignored. An unreadable one only logs a warning, and
        // the system store alone is used.
        if (const char* file = std::getenv("SSL_CERT_FILE"); file && *file) {
            if (int rv = gnutls_certificate_set_x509_trust_file(cfg->cred_, file, GNUTLS_X509_FMT_PEM); rv < 0) {
                VORN_WARN("could not load trust anchors from SSL_CERT_FILE '{}': {}", file, gnutls_text(rv));
            }
        }
    }
    return std::shared_ptr<const TlsClientConfig>(std::move(cfg));
}

namespace {

// A session with what both sides set alike: priorities, the side's QUIC hooks, the
// credentials, the ALPN list and the key-log sink.
Result<gnutls_session_t, TlsError> make_session(unsigned side, int (*configure)(gnutls_session_t),
                                                gnutls_priority_t priority, gnutls_certificate_credentials_t cred,
                                                const std::vector<std::string>& alpn, TlsSessionContext& ctx) {
    gnutls_session_t session = nullptr;
    // GNUTLS_NO_END_OF_EARLY_DATA is combined with the side because QUIC carries no EndOfEarlyData
    // message.
    if (int rv = gnutls_init(&session, side | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
        return err(TlsError{TlsError::Kind::Session, gnutls_text(rv)});
    }
    // From here on a session exists, so every failure path releases it before returning. The
    // configure hook's code is not a GnuTLS error, so it is reported as a generic internal error.
    auto fail = [&](int rv) {
        gnutls_deinit(session);
        return err(TlsError{TlsError::Kind::Session, gnutls_text(rv)});
    };
    if (int rv = gnutls_priority_set(session, priority); rv != 0) return fail(rv);
    if (configure(session) != 0) return fail(GNUTLS_E_INTERNAL_ERROR);
    // Links the session to the caller's context; the verify callback and the ngtcp2 crypto hooks
    // read ctx through this pointer for the session's whole life.
    gnutls_session_set_ptr(session, &ctx);
    if (int rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred); rv != 0) return fail(rv);
    auto protocols = alpn_datums(alpn);
    // With GNUTLS_ALPN_MANDATORY the handshake fails when the peers share no protocol from the
    // list.
    if (int rv = gnutls_alpn_set_protocols(session, protocols.data(), static_cast<unsigned>(protocols.size()),
                                           GNUTLS_ALPN_MANDATORY);
        rv != 0) {
        return fail(rv);
    }
    gnutls_session_set_keylog_function(session, key_logger);
    return session;
}

}  // namespace

Result<gnutls_session_t, TlsError> TlsClientConfig::new_session(TlsSessionContext& ctx,
                                                                 const std::string& server_name) const {
    // The context is filled before the session exists because verify_peer reads mode and name from
    // it, and a refusal reason left from an earlier use is cleared.
    ctx.mode = mode_;
    ctx.server_name = server_name;
    ctx.verify_failure.clear();
    VORN_TRY_LET(session, make_session(GNUTLS_CLIENT, ngtcp2_crypto_gnutls_configure_client_session, priority_, cred_,
                                       alpn_, ctx));
    // Server name indication carries DNS names only, never address literals.
    unsigned char addr[16];
    const bool is_address = inet_pton(AF_INET, server_name.c_str(), addr) == 1 ||
                            inet_pton(AF_INET6, server_name.c_str(), addr) == 1;
    if (!server_name.empty() && !is_address) {
        if (int rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, server_name.data(), server_name.size()); rv != 0) {
            // make_session succeeded, so its session has to be released here before returning the
            // error.
            gnutls_deinit(session);
            return err(TlsError{TlsError::Kind::Session, gnutls_text(rv)});
        }
    }
    // Installed only here, so server sessions never run verify_peer.
    gnutls_session_set_verify_function(session, verify_peer);
    return session;
}

TlsServerConfig::~TlsServerConfig() {
    if (priority_) gnutls_priority_deinit(priority_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<std::shared_ptr<const TlsServerConfig>, TlsError> TlsServerConfig::from_pem_files(const std::string& cert_file,
                                                                                         const std::string& key_file,
                                                                                         std::vector<std::string> alpn) {
    // Same construction as the client config: private constructor, handles null until set.
    std::shared_ptr<TlsServerConfig> cfg(new TlsServerConfig());
    cfg->alpn_ = std::move(alpn);
    VORN_TRY_LET(prio, make_priority());
    cfg->priority_ = prio;
    // The handle is reset to null so the destructor never frees a failed allocation.
    if (int rv = gnutls_certificate_allocate_credentials(&cfg->cred_); rv != 0) {
        cfg->cred_ = nullptr;
        return err(TlsError{TlsError::Kind::Credentials, gnutls_text(rv)});
    }
    // Error texts name the files and GnuTLS's reason, never their contents.
    if (int rv = gnutls_certificate_set_x509_key_file2(cfg->cred_, cert_file.c_str(), key_file.c_str(),
                                                       GNUTLS_X509_FMT_PEM, nullptr, 0);
        rv < 0) {
        return err(TlsError{TlsError::Kind::Credentials,
                            "cannot load certificate '" + cert_file + "' with key '" + key_file + "': " + gnutls_text(rv)});
    }
    return std::shared_ptr<const TlsServerConfig>(std::move(cfg));
}

Result<gnutls_session_t, TlsError> TlsServerConfig::new_session(TlsSessionContext& ctx) const {
    // The server installs no verify function; setting the mode still leaves the shared context
    // with a defined value.
    ctx.mode = VerifyMode::NoVerifier;  // clients present no certificate
    return make_session(GNUTLS_SERVER, ngtcp2_crypto_gnutls_configure_server_session, priority_, cred_, alpn_, ctx);
}

}  // namespace vorn::quic

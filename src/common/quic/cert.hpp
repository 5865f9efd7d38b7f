// Certificates for local servers and tests: a certificate authority of our own,
// server certificates it issues, and self-signed certificates, all with ECDSA P-256
// keys, written as PEM.
#pragma once

#include <string>
#include <vector>

#include "common/result.hpp"

namespace vorn::quic {

struct CertError {
    std::string text;
    std::string to_string() const { return text; }
};

// A certificate and its private key, both PEM. The key is a secret: never log it.
struct CertifiedKey {
    std::string cert_pem;
    std::string key_pem;
};

class CertificateAuthority {
public:
    // A new self-signed CA certificate (valid from an hour ago for ten years).
    static Result<CertificateAuthority, CertError> generate(const std::string& common_name);

    const std::string& cert_pem() const { return ca_.cert_pem; }
    const std::string& key_pem() const { return ca_.key_pem; }

    // A server certificate for `names` (DNS names or IP address literals; the
    // first is also the common name), valid for a year, signed by this CA.
    Result<CertifiedKey, CertError> issue(const std::vector<std::string>& names) const;

private:
    explicit CertificateAuthority(CertifiedKey ca) : ca_(std::move(ca)) {}
    CertifiedKey ca_;
};

// A self-signed server certificate for `names`, trusted by nobody.
Result<CertifiedKey, CertError> generate_self_signed(const std::vector<std::string>& names);

// Writes `contents` to `path`; secret files are created readable by the owner only.
Result<void, CertError> write_pem_file(const std::string& path, const std::string& contents, bool secret);

struct PemFiles {
    std::string ca_file;    // the CA certificate clients should trust
    std::string cert_file;  // the server certificate
    std::string key_file;   // its private key
};

// A new CA and a server certificate for "localhost", 127.0.0.1 and ::1, written to
// `dir` as ca.pem, cert.pem and key.pem. The directory must exist.
Result<PemFiles, CertError> write_default_certificates(const std::string& dir);

}  // namespace vorn::quic

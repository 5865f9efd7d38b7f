/*
 * Builds ECDSA P-256 keys and X.509 certificates with GnuTLS and writes them out as PEM. A CA is
 * self-signed with CA constraints. issue parses the CA's own PEM certificate and key again on each
 * call, builds a server certificate, links it to the CA's subject key id and signs it with the CA
 * key. generate_self_signed follows the same steps but signs with its own key. Every GnuTLS handle
 * is held by a unique_ptr, so each early error return frees it. write_default_certificates runs
 * generate, issue and three file writes in that order.
 */
#include "common/quic/cert.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "common/random.hpp"

namespace vorn::quic {

namespace {

// These deleters let Crt and Key release GnuTLS handles on every return path, including the early
// returns of CERT_CHECK.
struct CrtDeleter {
    void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
struct KeyDeleter {
    void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;

CertError gnutls_failure(const char* what, int rv) { return {std::string(what) + ": " + gnutls_strerror(rv)}; }

// Any negative GnuTLS return code makes the enclosing function return at once with a CertError
// naming the step. The enclosing function must therefore return a Result whose error type is
// CertError.
#define CERT_CHECK(what, call)                                 \
    do {                                                       \
        if (int rv_ = (call); rv_ < 0) return err(gnutls_failure(what, rv_)); \
    } while (0)

Result<Key, CertError> new_key() {
    gnutls_x509_privkey_t k = nullptr;
    CERT_CHECK("key", gnutls_x509_privkey_init(&k));
    // The handle is owned before generation runs, so a failed generate call still frees it.
    Key key(k);
    CERT_CHECK("key generation", gnutls_x509_privkey_generate(k, GNUTLS_PK_ECDSA,
                                                              GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0));
    return key;
}

Result<Crt, CertError> new_crt() {
    gnutls_x509_crt_t c = nullptr;
    CERT_CHECK("certificate", gnutls_x509_crt_init(&c));
    return Crt(c);
}

// Version, random positive serial, validity, subject, key and subject key id.
Result<void, CertError> fill_basics(gnutls_x509_crt_t crt, gnutls_x509_privkey_t key, const std::string& cn,
                                    long lifetime_days) {
    CERT_CHECK("version", gnutls_x509_crt_set_version(crt, 3));
    unsigned char serial[16];
    os_random(serial);
    // Clearing the top bit keeps the DER integer positive. Setting the low bit makes the first
    // byte nonzero, so the serial keeps all 16 bytes and is never zero.
    serial[0] &= 0x7f;
    serial[0] |= 0x01;
    CERT_CHECK("serial", gnutls_x509_crt_set_serial(crt, serial, sizeof(serial)));
    const time_t now = std::time(nullptr);
    // Activation is an hour in the past, so a peer whose clock runs slightly behind still sees the
    // certificate as valid.
    CERT_CHECK("activation", gnutls_x509_crt_set_activation_time(crt, now - 3600));
    // For example, a lifetime of 3650 days adds 315,360,000 seconds.
    CERT_CHECK("expiration", gnutls_x509_crt_set_expiration_time(crt, now + lifetime_days * 86400L));
    CERT_CHECK("common name", gnutls_x509_crt_set_dn_by_oid(crt, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                                             static_cast<unsigned>(cn.size())));
    CERT_CHECK("public key", gnutls_x509_crt_set_key(crt, key));
    unsigned char id[64];
    size_t id_len = sizeof(id);
    // The key id is derived from the public key, so it can only be read after set_key.
    CERT_CHECK("key id", gnutls_x509_crt_get_key_id(crt, 0, id, &id_len));
    CERT_CHECK("subject key id", gnutls_x509_crt_set_subject_key_id(crt, id, id_len));
    return {};
}

Result<void, CertError> add_server_names(gnutls_x509_crt_t crt, const std::vector<std::string>& names) {
    for (const auto& name : names) {
        unsigned char addr[16];
        // An IPv4 literal is tried first, then IPv6, and anything else becomes a DNS name. addr
        // has room for 16 bytes, and the IPv4 case uses only the first 4.
        if (inet_pton(AF_INET, name.c_str(), addr) == 1) {
            CERT_CHECK("address name", gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, addr, 4,
                                                                             GNUTLS_FSAN_APPEND));
        } else if (inet_pton(AF_INET6, name.c_str(), addr) == 1) {
            CERT_CHECK("address name", gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_IPADDRESS, addr, 16,
                                                                             GNUTLS_FSAN_APPEND));
        } else {
            CERT_CHECK("DNS name", gnutls_x509_crt_set_subject_alt_name(crt, GNUTLS_SAN_DNSNAME, name.data(),
                                                                         static_cast<unsigned>(name.size()),
                                                                         GNUTLS_FSAN_APPEND));
        }
    }
    // A ca value of 0 marks a certificate that cannot sign others. The CA path overrides this with
    // 1.
    CERT_CHECK("basic constraints", gnutls_x509_crt_set_basic_constraints(crt, 0, -1));
    CERT_CHECK("key usage", gnutls_x509_crt_set_key_usage(crt, GNUTLS_KEY_DIGITAL_SIGNATURE));
    CERT_CHECK("key purpose", gnutls_x509_crt_set_key_purpose_oid(crt, GNUTLS_KP_TLS_WWW_SERVER, 0));
    return {};
}

Result<std::string, CertError> export_crt(gnutls_x509_crt_t crt) {
    gnutls_datum_t out{};
    CERT_CHECK("certificate export", gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out));
    // The PEM bytes are copied into a std::string so that the GnuTLS buffer can be freed at once.
    std::string pem(reinterpret_cast<const char*>(out.data), out.size);
    gnutls_free(out.data);
    return pem;
}

Result<std::string, CertError> export_key(gnutls_x509_privkey_t key) {
    gnutls_datum_t out{};
    CERT_CHECK("key export",
               gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &out));
    std::string pem(reinterpret_cast<const char*>(out.data), out.size);
    // The plaintext key is zeroed before its buffer is freed. The returned std::string copy is not
    // zeroed.
    gnutls_memset(out.data, 0, out.size);
    gnutls_free(out.data);
    return pem;
}

// The datum only points into `s`, so the string must outlive every use of the datum.
gnutls_datum_t datum(const std::string& s) {
    return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), static_cast<unsigned>(s.size())};
}

}  // namespace

Result<CertificateAuthority, CertError> CertificateAuthority::generate(const std::string& common_name) {
    VORN_TRY_LET(key, new_key());
    VORN_TRY_LET(crt, new_crt());
    VORN_TRY(fill_basics(crt.get(), key.get(), common_name, 3650));
    // This call runs after fill_basics, so it overrides nothing set there. Together with the next
    // line it makes the certificate a CA that can sign certificates and CRLs.
    CERT_CHECK("basic constraints", gnutls_x509_crt_set_basic_constraints(crt.get(), 1, -1));
    CERT_CHECK("key usage", gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN));
    // The certificate is both subject and issuer here, which makes it self-signed.
    CERT_CHECK("signature", gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0));
    VORN_TRY_LET(cert_pem, export_crt(crt.get()));
    VORN_TRY_LET(key_pem, export_key(key.get()));
    return CertificateAuthority(CertifiedKey{std::move(cert_pem), std::move(key_pem)});
}

Result<CertifiedKey, CertError> CertificateAuthority::issue(const std::vector<std::string>& names) const {
    // The first name becomes the common name, so an empty list is refused before any key is
    // generated.
    if (names.empty()) return err(CertError{"a certificate needs at least one name"});
    VORN_TRY_LET(ca_crt, new_crt());
    auto ca_cert_datum = datum(ca_.cert_pem);
    // The CA is kept only as PEM, so both its certificate and its key are imported again for every
    // certificate issued.
    CERT_CHECK("CA certificate", gnutls_x509_crt_import(ca_crt.get(), &ca_cert_datum, GNUTLS_X509_FMT_PEM));
    gnutls_x509_privkey_t k = nullptr;
    CERT_CHECK("CA key", gnutls_x509_privkey_init(&k));
    Key ca_key(k);
    auto ca_key_datum = datum(ca_.key_pem);
    CERT_CHECK("CA key", gnutls_x509_privkey_import2(ca_key.get(), &ca_key_datum, GNUTLS_X509_FMT_PEM, nullptr, 0));

    VORN_TRY_LET(key, new_key());
    VORN_TRY_LET(crt, new_crt());
    // The first name is the common name and, through add_server_names, also a subject alternative
    // name.
    VORN_TRY(fill_basics(crt.get(), key.get(), names.front(), 365));
    VORN_TRY(add_server_names(crt.get(), names));
    unsigned char id[64];
    size_t id_len = sizeof(id);
    unsigned critical = 0;
    // If the CA certificate has no subject key id, the certificate is signed without an authority
    // key id instead of failing.
    if (gnutls_x509_crt_get_subject_key_id(ca_crt.get(), id, &id_len, &critical) >= 0) {
        CERT_CHECK("authority key id", gnutls_x509_crt_set_authority_key_id(crt.get(), id, id_len));
    }
    CERT_CHECK("signature", gnutls_x509_crt_sign2(crt.get(), ca_crt.get(), ca_key.get(), GNUTLS_DIG_SHA256, 0));
    VORN_TRY_LET(cert_pem, export_crt(crt.get()));
    VORN_TRY_LET(key_pem, export_key(key.get()));
    return CertifiedKey{std::move(cert_pem), std::move(key_pem)};
}

Result<CertifiedKey, CertError> generate_self_signed(const std::vector<std::string>& names) {
    if (names.empty()) return err(CertError{"a certificate needs at least one name"});
    VORN_TRY_LET(key, new_key());
    VORN_TRY_LET(crt, new_crt());
    VORN_TRY(fill_basics(crt.get(), key.get(), names.front(), 365));
    VORN_TRY(add_server_names(crt.get(), names));
    CERT_CHECK("signature", gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0));
    VORN_TRY_LET(cert_pem, export_crt(crt.get()));
    VORN_TRY_LET(key_pem, export_key(key.get()));
    return CertifiedKey{std::move(cert_pem), std::move(key_pem)};
}

Result<void, CertError> write_pem_file(const std::string& path, const std::string& contents, bool secret) {
    // The mode given to open applies only when the file is created.
    const mode_t mode = secret ? 0600 : 0644;
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return err(CertError{"cannot write '" + path + "': " + std::strerror(errno)});
    // A non-secret file that already exists keeps its old permissions.
    if (secret) ::fchmod(fd, mode);  // also when the file existed with wider permissions
    size_t done = 0;
    // The loop writes again after a partial write and retries after EINTR.
    while (done < contents.size()) {
        const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first, because close may change it.
            const int e = errno;
            ::close(fd);
            return err(CertError{"cannot write '" + path + "': " + std::strerror(e)});
        }
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return err(CertError{"cannot write '" + path + "': " + std::strerror(errno)});
    return {};
}

// Each step must succeed before the next one runs. If a later write fails, the files already
// written stay on disk.
Result<PemFiles, CertError> write_default_certificates(const std::string& dir) {
    VORN_TRY_LET(ca, CertificateAuthority::generate("vorn local CA"));
    VORN_TRY_LET(leaf, ca.issue({"localhost", "127.0.0.1", "::1"}));
    PemFiles files{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
    VORN_TRY(write_pem_file(files.ca_file, ca.cert_pem(), false));
    VORN_TRY(write_pem_file(files.cert_file, leaf.cert_pem, false));
    VORN_TRY(write_pem_file(files.key_file, leaf.key_pem, true));
    return files;
}

}  // namespace vorn::quic

/*
 * Handles room tokens end to end. It provides exact time arithmetic for validity windows and ISO
 * 8601 text for reporting them, strict typed reading and compact writing of header and claims
 * JSON, Ed25519 keys through Nettle, and access-key text guarded by a CRC-8 check byte.
 * Token::parse splits a token at its first and last dots and reads the header. In the signature
 * modes it checks the signature against the Verify's key set before it reads the claims, and then
 * runs the claim checks the mode asks for. Token::sign builds the same three-part form. Seed bytes
 * are wiped with explicit_bzero wherever this code holds them.
 */
#include "common/token.hpp"

#include <arpa/inet.h>
#include <nettle/eddsa.h>
#include <nettle/sha2.h>
#include <string.h>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "common/random.hpp"

namespace vorn {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

namespace {

// explicit_bzero is not dropped by the optimizer as a dead store. A zero length is skipped because
// an empty vector's data() may be null.
void wipe(void* p, size_t n) noexcept {
    if (n != 0) explicit_bzero(p, n);
}

constexpr int64_t kNanosPerSec = 1'000'000'000;

}  // namespace

// ---------------------------------------------------------------------------
// Time

TimeDelta TimeDelta::from(std::chrono::nanoseconds d) noexcept {
    // Flooring rounds toward negative infinity, which keeps nanos in [0, 1e9). For example, -1.5 s
    // floors to -2 s with a remainder of 0.5 s, giving {-2, 500000000}.
    const auto s = std::chrono::floor<std::chrono::seconds>(d);
    return TimeDelta{s.count(), static_cast<int32_t>((d - s).count())};
}

// b is split into whole seconds bs and a remainder bn; a - b = (a - bs) - bn, so a nonzero
// remainder borrows one second. For a = 100 and b = 40.25: s = 60, bn = 250000000, result {59,
// 750000000}, which is 59.75 s.
TimeDelta TimeDelta::between(Timestamp a, UtcTime b) noexcept {
    const auto bs = std::chrono::floor<std::chrono::seconds>(b);
    const int64_t bn = (b - bs).count();
    const int64_t s = a.time_since_epoch().count() - bs.time_since_epoch().count();
    if (bn == 0) return TimeDelta{s, 0};
    return TimeDelta{s - 1, static_cast<int32_t>(kNanosPerSec - bn)};
}

// Here the remainder of a is added, so no borrow is needed. For a = 40.25 and b = 100 the result
// is {-60, 250000000}, which is -59.75 s.
TimeDelta TimeDelta::between(UtcTime a, Timestamp b) noexcept {
    const auto as = std::chrono::floor<std::chrono::seconds>(a);
    const int64_t an = (a - as).count();
    return TimeDelta{as.time_since_epoch().count() - b.time_since_epoch().count(), static_cast<int32_t>(an)};
}

std::string TimeDelta::to_iso8601() const {
    const bool negative = secs < 0;
    uint64_t s = static_cast<uint64_t>(secs);
    uint32_t n = static_cast<uint32_t>(nanos);
    // The magnitude is taken with unsigned negation, which also holds for the most negative secs.
    // A nonzero nanos borrows: {-2, 500000000} becomes s = 1, n = 500000000, printed as "-PT1.5S".
    if (negative) {
        // The magnitude of (secs + nanos/1e9), in unsigned arithmetic.
        s = 0 - s;
        if (n != 0) {
            s -= 1;
            n = static_cast<uint32_t>(kNanosPerSec) - n;
        }
    }
    const uint64_t days = s / 86400;
    const uint64_t hours = s % 86400 / 3600;
    const uint64_t minutes = s % 3600 / 60;
    const uint64_t seconds = s % 60;

    std::string out = negative ? "-P" : "P";
    if (days != 0) out += std::to_string(days) + "D";
    // The T part is written when any time component is nonzero, or when there are no days, so zero
    // prints "PT0S". Exactly 86400 s prints "P1D" and 90061 s prints "P1DT1H1M1S".
    if (hours != 0 || minutes != 0 || seconds != 0 || n != 0 || days == 0) {
        out += 'T';
        if (hours != 0) out += std::to_string(hours) + "H";
        if (minutes != 0) out += std::to_string(minutes) + "M";
        if (seconds != 0 || n != 0 || (hours == 0 && minutes == 0)) {
            out += std::to_string(seconds);
            if (n != 0) {
                std::string frac = std::to_string(n);
                // The fraction is left-padded to nine digits, then trailing zeros are dropped: n =
                // 50000000 gives "050000000", then ".05".
                frac.insert(0, 9 - frac.size(), '0');
                while (frac.back() == '0') frac.pop_back();
                out += '.' + frac;
            }
            out += 'S';
        }
    }
    return out;
}

namespace {
// Computed at compile time from the civil calendar: the first second of year -32767 and the last
// second of year 32767, both in UTC.
constexpr int64_t kMinTimestamp =
    std::chrono::sys_days{std::chrono::year{-32767} / std::chrono::January / 1}.time_since_epoch().count() * 86400;
constexpr int64_t kMaxTimestamp =
    std::chrono::sys_days{std::chrono::year{32767} / std::chrono::December / 31}.time_since_epoch().count() * 86400 +
    86399;
}  // namespace

bool timestamp_in_range(int64_t seconds) noexcept { return seconds >= kMinTimestamp && seconds <= kMaxTimestamp; }

// ---------------------------------------------------------------------------
// Errors

std::string TokenError::to_string() const {
    // Only the timing kinds carry a duration. The return after the switch covers a kind value
    // outside the enumerators.
    switch (kind) {
        case Kind::Format: return "token is not formatted correctly";
        case Kind::Base64: return "token contains invalid base64 encoding (" + detail + ")";
        case Kind::Json: return "token contains invalid json (" + detail + ")";
        case Kind::UnsupportedAlgorithm: return "algorithm used for signing the token is not supported";
        case Kind::KeyIdMissing: return "key id missing in token header";
        case Kind::UnknownKeyId: return "token with unknown key id";
        case Kind::InvalidSignature: return "token has invalid signature";
        case Kind::InvalidSubject: return "token has invalid subject";
        case Kind::InvalidAudience: return "token has invalid audience";
        case Kind::NotYetValid: return "token is not yet valid; " + duration.to_iso8601() + " too early";
        case Kind::Expired: return "token has expired; " + duration.to_iso8601() + " too late";
    }
    return "token error";
}

// ---------------------------------------------------------------------------
// Typed JSON reading

namespace {

// The member `field` of `obj`; null when it is absent or null.
const json* member(const json& obj, const char* field) {
    // A member that is null counts as absent, so "cid": null leaves the optional claim empty.
    const auto it = obj.find(field);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

Result<std::string, JsonError> read_string(const json& j, std::string_view field) {
    if (!j.is_string()) return err(json_invalid_type(j, "a string", field));
    return j.get_ref<const std::string&>();
}

// The expected list is built during the scan, so on a miss it names every variant. For aud "x" the
// error reads: unknown variant "x", expected `sfu` or `gateway` in field `aud`.
template <class E>
Result<E, JsonError> read_variant(const json& j, std::string_view field,
                                  std::initializer_list<std::pair<std::string_view, E>> variants) {
    if (!j.is_string()) return err(json_invalid_type(j, "a string", field));
    const std::string& s = j.get_ref<const std::string&>();
    std::string expected;
    for (const auto& [name, value] : variants) {
        if (s == name) return value;
        if (!expected.empty()) expected += " or ";
        expected += '`' + std::string(name) + '`';
    }
    return err(JsonError{"unknown variant " + quote_json_text(s) + ", expected " + expected + " in field `" +
                         std::string(field) + "`"});
}

Result<Timestamp, JsonError> read_timestamp(const json& j, std::string_view field) {
    int64_t v = 0;
    // The unsigned branch checks the bound before the cast, so a value of 2^63 or more cannot wrap
    // to a negative count. Floating-point numbers take the invalid-type path, even when they are
    // whole.
    if (j.is_number_unsigned()) {
        const uint64_t u = j.get<uint64_t>();
        if (u > static_cast<uint64_t>(kMaxTimestamp))
            return err(JsonError{"timestamp out of range in field `" + std::string(field) + "`"});
        v = static_cast<int64_t>(u);
    } else if (j.is_number_integer()) {
        v = j.get<int64_t>();
    } else {
        return err(json_invalid_type(j, "an integer timestamp", field));
    }
    if (!timestamp_in_range(v)) return err(JsonError{"timestamp out of range in field `" + std::string(field) + "`"});
    return Timestamp{std::chrono::seconds{v}};
}

Result<PeerId, JsonError> read_u32(const json& j, std::string_view field) {
    // nlohmann stores non-negative parsed integers as unsigned, so the signed branch sees only
    // negatives. Both -1 and 4294967296 get the out-of-range text, and floats get the invalid-type
    // text.
    if (j.is_number_unsigned()) {
        const uint64_t u = j.get<uint64_t>();
        if (u <= UINT32_MAX) return static_cast<PeerId>(u);
    } else if (!j.is_number_integer()) {
        return err(json_invalid_type(j, "an unsigned 32-bit integer", field));
    }
    return err(JsonError{"integer out of range for an unsigned 32-bit integer in field `" + std::string(field) + "`"});
}

Result<Subject, JsonError> read_subject(const json& j) {
    return read_variant<Subject>(j, "sub", {{"connect", Subject::Connect}});
}

Result<Audience, JsonError> read_audience(const json& j) {
    return read_variant<Audience>(j, "aud", {{"sfu", Audience::Sfu}, {"gateway", Audience::Gateway}});
}

// A OneOrMany claim; the mismatch text names the claim.
template <class T, class Read>
Result<OneOrMany<T>, JsonError> one_or_many_field(const json& j, std::string_view field, Read&& read) {
    // The inner error names no field, so the claim name is appended here.
    auto r = read_one_or_many<T, JsonError>(j, std::forward<Read>(read));
    if (!r) return err(JsonError{r.error().text + " in field `" + std::string(field) + "`"});
    return r;
}

// Reads an optional member with `read`, leaving `out` empty when absent or null.
template <class T, class Read>
Result<void, JsonError> read_optional(const json& obj, const char* field, std::optional<T>& out, Read&& read) {
    // An absent member leaves out untouched. A failing read returns its error unchanged and leaves
    // out as it was.
    if (const json* m = member(obj, field)) {
        Result<T, JsonError> r = read(*m);
        if (!r) return err(std::move(r).error());
        out = std::move(r).value();
    }
    return {};
}

ordered_json timestamp_json(Timestamp t) { return t.time_since_epoch().count(); }

// Compact output, with invalid UTF-8 replaced rather than thrown on.
std::string dump(const ordered_json& j) { return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace); }

}  // namespace

// ---------------------------------------------------------------------------
// Header and claims

std::string_view to_json_text(Algorithm a) noexcept { return a == Algorithm::EdDSA ? "EdDSA" : "none"; }
std::string_view to_json_text(Subject) noexcept { return "connect"; }
std::string_view to_json_text(Audience a) noexcept { return a == Audience::Sfu ? "sfu" : "gateway"; }

// "alg" is required and must be "none" or "EdDSA". "kid" is an optional string, and any other
// member is ignored.
Result<Header, JsonError> Header::from_json(std::span<const uint8_t> bytes) {
    VORN_TRY_LET(j, parse_strict_json(bytes));
    if (!j.is_object()) return err(JsonError{"invalid type: " + std::string(json_type_name(j)) + ", expected an object"});
    Header h;
    const json* alg = member(j, "alg");
    if (!alg) return err(json_missing_field("alg"));
    VORN_TRY_LET(a, read_variant<Algorithm>(*alg, "alg", {{"none", Algorithm::None}, {"EdDSA", Algorithm::EdDSA}}));
    h.alg = a;
    VORN_TRY(read_optional(j, "kid", h.kid, [](const json& m) { return read_string(m, "kid"); }));
    return h;
}

std::string Header::to_json() const {
    // ordered_json keeps insertion order, so "alg" comes before "kid"; this text is what
    // Token::sign encodes and signs over.
    ordered_json j = ordered_json::object();
    j["alg"] = to_json_text(alg);
    if (kid) j["kid"] = *kid;
    return dump(j);
}

// Claims are read in a fixed order, and the first failure is the one reported: a missing uid is
// returned even when cid also has the wrong type.
Result<Claims, JsonError> Claims::from_json(std::span<const uint8_t> bytes) {
    VORN_TRY_LET(j, parse_strict_json(bytes));
    if (!j.is_object()) return err(JsonError{"invalid type: " + std::string(json_type_name(j)) + ", expected an object"});
    Claims c;

    const json* uid = member(j, "uid");
    if (!uid) return err(json_missing_field("uid"));
    VORN_TRY_LET(uid_value, read_string(*uid, "uid"));
    c.uid = std::move(uid_value);

    // Each call makes a reader whose errors name that claim.
    const auto string_field = [](const char* field) {
        return [field](const json& m) { return read_string(m, field); };
    };
    VORN_TRY(read_optional(j, "cid", c.cid, string_field("cid")));

    const json* rid = member(j, "rid");
    if (!rid) return err(json_missing_field("rid"));
    VORN_TRY_LET(rid_value, (one_or_many_field<std::string>(*rid, "rid", string_field("rid"))));
    c.rid = std::move(rid_value);

    VORN_TRY(read_optional(j, "nsp", c.nsp, string_field("nsp")));
    VORN_TRY(read_optional(j, "adr", c.adr, string_field("adr")));
    VORN_TRY(read_optional(j, "ups", c.ups, string_field("ups")));
    VORN_TRY(read_optional(j, "sub", c.sub,
                           [](const json& m) { return one_or_many_field<Subject>(m, "sub", read_subject); }));
    VORN_TRY(read_optional(j, "aud", c.aud,
                           [](const json& m) { return one_or_many_field<Audience>(m, "aud", read_audience); }));
    VORN_TRY(read_optional(j, "exp", c.exp, [](const json& m) { return read_timestamp(m, "exp"); }));
    VORN_TRY(read_optional(j, "nbf", c.nbf, [](const json& m) { return read_timestamp(m, "nbf"); }));
    // Every element must be a string, and an element error names "tgs". An empty array is accepted
    // as a present, empty list.
    VORN_TRY(read_optional(j, "tgs", c.tgs, [](const json& m) -> Result<std::vector<std::string>, JsonError> {
        if (!m.is_array()) return err(json_invalid_type(m, "an array of strings", "tgs"));
        std::vector<std::string> tags;
        tags.reserve(m.size());
        for (const json& item : m) {
            VORN_TRY_LET(tag, read_string(item, "tgs"));
            tags.push_back(std::move(tag));
        }
        return tags;
    }));
    VORN_TRY(read_optional(j, "tsp", c.tsp, [](const json& m) { return read_timestamp(m, "tsp"); }));
    VORN_TRY(read_optional(j, "pid", c.pid, [](const json& m) { return read_u32(m, "pid"); }));
    return c;
}

std::string Claims::to_json() const {
    // The generic lambda serves both Subject and Audience, each through its to_json_text overload.
    ordered_json j = ordered_json::object();
    const auto text = [](auto v) { return ordered_json(to_json_text(v)); };
    j["uid"] = uid;
    if (cid) j["cid"] = *cid;
    j["rid"] = write_one_or_many(rid, [](const std::string& s) { return ordered_json(s); });
    if (nsp) j["nsp"] = *nsp;
    if (adr) j["adr"] = *adr;
    if (ups) j["ups"] = *ups;
    if (sub) j["sub"] = write_one_or_many(*sub, text);
    if (aud) j["aud"] = write_one_or_many(*aud, text);
    if (exp) j["exp"] = timestamp_json(*exp);
    if (nbf) j["nbf"] = timestamp_json(*nbf);
    if (tgs) j["tgs"] = *tgs;
    if (tsp) j["tsp"] = timestamp_json(*tsp);
    if (pid) j["pid"] = *pid;
    return dump(j);
}

// An absent sub or aud passes; a present one must list the value.
Result<void, TokenError> Claims::verify(Audience expected, TimeDelta leeway, std::optional<UtcTime> now) const {
    if (sub && !sub->contains(Subject::Connect)) return err(TokenError::of(TokenError::Kind::InvalidSubject));
    if (aud && !aud->contains(expected)) return err(TokenError::of(TokenError::Kind::InvalidAudience));
    // Without time claims the clock is never read.
    if (!nbf && !exp) return {};
    const UtcTime t = now ? *now : std::chrono::system_clock::now();
    // d = nbf - now, and it fails only when d exceeds the leeway. For nbf 1000, now 990.5 and
    // leeway 5 s, d = 9.5 s, which is reported as "PT9.5S too early". With zero leeway, now equal
    // to nbf passes.
    if (nbf) {
        const TimeDelta d = TimeDelta::between(*nbf, t);
        if (d > leeway) return err(TokenError::not_yet_valid(d));
    }
    // d = now - exp, and it fails when d reaches the leeway. With zero leeway a token fails at the
    // exp second itself. TimeDelta's member-wise order matches numeric order because nanos is kept
    // normalized.
    if (exp) {
        const TimeDelta d = TimeDelta::between(t, *exp);
        if (d >= leeway) return err(TokenError::expired(d));
    }
    return {};
}

bool Claims::is_in_audience(Audience audience, bool if_absent) const {
    return aud ? aud->contains(audience) : if_absent;
}

namespace {

bool is_host_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A registered name: dot-separated non-empty labels (a single trailing dot allowed).
bool is_reg_name(std::string_view host) {
    // One trailing dot is dropped first. After that, "." and names with an empty label such as
    // "a..b" or ".a" are refused. Any character outside letters, digits, '-' and '_' fails, which
    // rules out '@', '/', '?' and '#'.
    if (host.empty()) return false;
    if (host.back() == '.') host.remove_suffix(1);
    size_t label = 0;
    for (char c : host) {
        if (c == '.') {
            if (label == 0) return false;
            label = 0;
        } else if (is_host_char(c)) {
            ++label;
        } else {
            return false;
        }
    }
    return label != 0;
}

// 45 characters is the longest textual IPv6 form (with an embedded IPv4 part). The copy gives
// inet_pton the NUL-terminated string it needs, and a return of 1 means the text parsed.
bool is_ipv6_literal(std::string_view inner) {
    if (inner.empty() || inner.size() > 45) return false;
    char buf[46];
    inner.copy(buf, inner.size());
    buf[inner.size()] = '\0';
    unsigned char addr[16];
    return inet_pton(AF_INET6, buf, addr) == 1;
}

// At most five digits, so v stays at most 99999 before the 65535 check. Leading zeros are accepted
// ("0080" is 80), and an empty port is refused, so "host:" fails.
std::optional<uint16_t> parse_port(std::string_view s) {
    if (s.empty() || s.size() > 5) return std::nullopt;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    if (v > 65535) return std::nullopt;
    return static_cast<uint16_t>(v);
}

}  // namespace

std::optional<ServerUri> Claims::uri() const {
    if (!adr) return std::nullopt;
    const std::string_view a = *adr;
    std::string_view host;
    std::string_view rest;
    if (!a.empty() && a.front() == '[') {
        const size_t close = a.find(']');
        if (close == std::string_view::npos || !is_ipv6_literal(a.substr(1, close - 1))) return std::nullopt;
        host = a.substr(0, close + 1);
        rest = a.substr(close + 1);
    } else {
        // Without brackets the host ends at the first colon. A dotted IPv4 address passes as a
        // registered name, while an unbracketed IPv6 address fails on its second colon.
        const size_t colon = a.find(':');
        host = a.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view{} : a.substr(colon);
        if (!is_reg_name(host)) return std::nullopt;
    }
    ServerUri uri;
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        const auto port = parse_port(rest.substr(1));
        if (!port) return std::nullopt;
        uri.port = port;
    }
    uri.host = std::string(host);
    uri.text = "https://" + std::string(a);
    return uri;
}

// exp, nbf, tsp and pid are left out of the comparison.
bool Claims::is_similar(const Claims& o) const {
    return uid == o.uid && cid == o.cid && rid == o.rid && nsp == o.nsp && adr == o.adr && ups == o.ups &&
           sub == o.sub && aud == o.aud && tgs == o.tgs;
}

// ---------------------------------------------------------------------------
// Keys

Ed25519KeyPair Ed25519KeyPair::from_seed(std::span<const uint8_t, kEd25519KeySize> seed) noexcept {
    Ed25519KeyPair k;
    std::copy(seed.begin(), seed.end(), k.seed_.begin());
    ed25519_sha512_public_key(k.public_.data(), k.seed_.data());
    return k;
}

// Only the seed is wiped; the public key is not secret.
Ed25519KeyPair::~Ed25519KeyPair() { wipe(seed_.data(), seed_.size()); }

Signature Ed25519KeyPair::sign(std::span<const uint8_t> message) const noexcept {
    static const uint8_t kEmpty = 0;
    Signature sig{};
    // Nettle is given the address of a static byte for an empty message, so the pointer is never
    // null even at length zero; the same holds in ed25519_verify.
    ed25519_sha512_sign(public_.data(), seed_.data(), message.size(), message.empty() ? &kEmpty : message.data(),
                        sig.data());
    return sig;
}

bool ed25519_verify(const PublicKey& key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) noexcept {
    static const uint8_t kEmpty = 0;
    // Checked first, because Nettle reads a fixed 64 bytes from the signature pointer.
    if (signature.size() != kEd25519SignatureSize) return false;
    return ed25519_sha512_verify(key.data(), message.size(), message.empty() ? &kEmpty : message.data(),
                                 signature.data()) == 1;
}

namespace {

struct Crc8Table {
    uint8_t t[256];
    constexpr Crc8Table() : t{} {
        for (int i = 0; i < 256; ++i) {
            uint8_t c = static_cast<uint8_t>(i);
            // MSB-first CRC: each byte is shifted through eight steps, and the polynomial 0x31 is
            // XORed in whenever the top bit shifts out.
            for (int b = 0; b < 8; ++b) c = static_cast<uint8_t>((c & 0x80) ? (c << 1) ^ 0x31 : (c << 1));
            t[i] = c;
        }
    }
};
constexpr Crc8Table kCrc8;

// Version byte, 31 random bytes and the CRC byte. The seed is bytes 1 to 32, so it includes the
// check byte.
constexpr size_t kAccessKeyBytes = 33;
constexpr uint8_t kAccessKeyVersion = 0x01;

}  // namespace

uint8_t crc8(std::span<const uint8_t> bytes) noexcept {
    // Each step indexes the table with the running value XOR the next byte.
    uint8_t c = 0xFF;
    for (uint8_t b : bytes) c = kCrc8.t[c ^ b];
    return c;
}

std::string key_id(const PublicKey& key) {
    uint8_t digest[SHA512_DIGEST_SIZE];
    sha512_ctx ctx;
    sha512_init(&ctx);
    sha512_update(&ctx, key.size(), key.data());
    sha512_digest(&ctx, sizeof digest, digest);
    std::array<uint8_t, 9> id{};
    id[0] = 0x01;
    // The 64-byte digest is folded into 8 bytes, where byte i goes into slot i % 8. The 9 bytes
    // with the version prefix encode to 12 Base64 characters without padding.
    for (size_t i = 0; i < sizeof digest; ++i) id[1 + i % 8] ^= digest[i];
    return base64::encode_standard(id);
}

std::string public_key_text(const PublicKey& key) { return base64::encode_url(key); }

Result<AccessKey, TokenError> AccessKey::parse(std::string_view text) {
    auto decoded = base64::decode_standard(text);
    if (!decoded) return err(TokenError::base64(decoded.error().to_string()));
    std::vector<uint8_t>& bytes = decoded.value();
    // The guard's destructor wipes the decoded bytes on every return path below, including the
    // error returns.
    struct Wipe {
        std::vector<uint8_t>& v;
        ~Wipe() { wipe(v.data(), v.size()); }
    } wiper{bytes};

    // The length is tested first, so the indexes 0 and 32 are in range. The CRC covers the 31
    // random bytes, exactly as create computes it.
    if (bytes.size() != kAccessKeyBytes || bytes[0] != kAccessKeyVersion ||
        bytes[32] != crc8(std::span<const uint8_t>(bytes).subspan(1, 31)))
        return err(TokenError::of(TokenError::Kind::Format));

    const Ed25519KeyPair pair =
        Ed25519KeyPair::from_seed(std::span<const uint8_t, kEd25519KeySize>(bytes.data() + 1, kEd25519KeySize));
    std::string id = vorn::key_id(pair.public_key());
    return AccessKey{SigningKey{Algorithm::EdDSA, pair}, std::move(id)};
}

// Produces text that parse accepts: the same version byte, check byte and 33-byte length.
std::string AccessKey::create() {
    std::array<uint8_t, kAccessKeyBytes> bytes{};
    bytes[0] = kAccessKeyVersion;
    os_random(std::span<uint8_t>(bytes).subspan(1, 31));
    bytes[32] = crc8(std::span<const uint8_t>(bytes).subspan(1, 31));
    std::string text = base64::encode_standard(bytes);
    wipe(bytes.data(), bytes.size());
    return text;
}

// ---------------------------------------------------------------------------
// Parsing and signing

const KeySet* Verify::key_set() const noexcept {
    // The returned pointer refers to the caller's key set, which the Verify only borrows.
    if (const auto* s = std::get_if<SignatureOnly>(&mode_)) return &s->keys.get();
    if (const auto* s = std::get_if<SignatureAndClaims>(&mode_)) return &s->keys.get();
    return nullptr;
}

bool Verify::allow_unsigned() const noexcept {
    if (const auto* s = std::get_if<SignatureOnly>(&mode_)) return s->allow_unsigned;
    if (const auto* s = std::get_if<SignatureAndClaims>(&mode_)) return s->allow_unsigned;
    return false;
}

Result<void, TokenError> Verify::verify_claims(const Claims& claims, std::optional<UtcTime> now) const {
    if (const auto* c = std::get_if<ClaimsOnly>(&mode_)) return claims.verify(c->audience, c->leeway, now);
    if (const auto* c = std::get_if<SignatureAndClaims>(&mode_)) return claims.verify(c->audience, c->leeway, now);
    return {};
}

namespace {

Result<std::vector<uint8_t>, TokenError> decode_part(std::string_view part) {
    auto r = base64::decode_url(part);
    if (!r) return err(TokenError::base64(r.error().to_string()));
    return std::move(r).value();
}

}  // namespace

// Steps run in order: format, header, signature, claims, then claim checks. In the signature
// modes, claim bytes are decoded only after the signature over them has been accepted.
Result<Token, TokenError> Token::parse(std::string text, const Verify& verify, std::optional<UtcTime> now) {
    const size_t last = text.rfind('.');
    const size_t first = text.find('.');
    // At least two dots are needed; "a.b" and "abc" are format errors. Extra dots end up in the
    // claims part.
    if (last == std::string::npos || first == last) return err(TokenError::of(TokenError::Kind::Format));
    const std::string_view all = text;
    const std::string_view header_part = all.substr(0, first);
    const std::string_view claims_part = all.substr(first + 1, last - first - 1);
    const std::string_view signature_part = all.substr(last + 1);

    VORN_TRY_LET(header_bytes, decode_part(header_part));
    auto header = Header::from_json(header_bytes);
    if (!header) return err(TokenError::json(header.error().text));

    // In the other modes the signature part is neither decoded nor checked, and any header
    // algorithm is accepted.
    if (const KeySet* keys = verify.key_set()) {
        VORN_TRY_LET(signature, decode_part(signature_part));
        switch (header->alg) {
            case Algorithm::EdDSA: {
                if (!header->kid) return err(TokenError::of(TokenError::Kind::UnknownKeyId));
                const auto it = keys->find(*header->kid);
                // A missing kid and a kid absent from the set both report UnknownKeyId, as does a
                // key entry whose algorithm is none.
                if (it == keys->end() || it->second.algorithm == Algorithm::None)
                    return err(TokenError::of(TokenError::Kind::UnknownKeyId));
                // The signed bytes are everything before the last dot, exactly as written, so any
                // re-encoding of the header or claims invalidates the signature.
                if (!ed25519_verify(it->second.public_key, base64::as_bytes(all.substr(0, last)), signature))
                    return err(TokenError::of(TokenError::Kind::InvalidSignature));
                break;
            }
            // An unsigned token passes only when the mode allows it. Its signature part has
            // already been decoded, but it is not examined.
            case Algorithm::None:
                if (!verify.allow_unsigned()) return err(TokenError::of(TokenError::Kind::UnsupportedAlgorithm));
                break;
        }
    }

    VORN_TRY_LET(claims_bytes, decode_part(claims_part));
    auto claims = Claims::from_json(claims_bytes);
    if (!claims) return err(TokenError::json(claims.error().text));
    VORN_TRY(verify.verify_claims(*claims, now));

    // The result keeps the original text and the header's key id.
    return Token{std::move(claims).value(), std::move(text), std::move(header.value().kid)};
}

// The payload is encoded as given, not re-serialized. The signature covers the Base64url header, a
// dot and the Base64url payload, which is the same slice Token::parse verifies.
std::string Token::sign(std::optional<std::string_view> kid, const SigningKey& key, std::span<const uint8_t> payload) {
    Header header{key.algorithm, kid ? std::optional<std::string>(std::string(*kid)) : std::nullopt};
    std::string token = base64::encode_url(base64::as_bytes(header.to_json()));
    token += '.';
    token += base64::encode_url(payload);
    if (key.algorithm == Algorithm::EdDSA) {
        const Signature sig = key.key_pair.sign(base64::as_bytes(token));
        token += '.';
        token += base64::encode_url(sig);
    } else {
        // An unsigned token still ends with a dot, so it keeps the two dots that parse requires.
        token += '.';
    }
    return token;
}

}  // namespace vorn

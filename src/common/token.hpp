// Signed room tokens: three Base64url parts joined by dots (a JSON header, a JSON
// claims object and an Ed25519 signature), access keys that carry the signing seed,
// and the checks a verifier runs on the claims.
//
// Nothing here performs I/O. The current time is an argument wherever it matters, so
// callers (and tests) decide what "now" is.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "common/ids.hpp"
#include "common/one_or_many.hpp"
#include "common/result.hpp"
#include "common/strict_json.hpp"

namespace vorn {

// ---------------------------------------------------------------------------
// Time

// Seconds since the Unix epoch (UTC), as tokens carry them.
using Timestamp = std::chrono::sys_seconds;
// The current time as callers pass it.
using UtcTime = std::chrono::system_clock::time_point;

// A signed duration as (seconds, nanoseconds) with nanoseconds in [0, 1e9), so that
// the member-wise order is the numeric order.
struct TimeDelta {
    int64_t secs = 0;
    int32_t nanos = 0;

    static TimeDelta from(std::chrono::nanoseconds d) noexcept;
    static constexpr TimeDelta seconds(int64_t s) noexcept { return TimeDelta{s, 0}; }
    // a - b, exactly (no overflow for any timestamp and any UtcTime).
    static TimeDelta between(Timestamp a, UtcTime b) noexcept;
    static TimeDelta between(UtcTime a, Timestamp b) noexcept;

    // ISO 8601 duration: "PT5S", "PT0S", "-PT1.5S", "P1DT2H3M4S".
    std::string to_iso8601() const;

    friend auto operator<=>(const TimeDelta&, const TimeDelta&) = default;
    friend bool operator==(const TimeDelta&, const TimeDelta&) = default;
};

// The range of dates a token timestamp may name: the years -32767 to 32767.
bool timestamp_in_range(int64_t seconds) noexcept;

// ---------------------------------------------------------------------------
// Errors

struct TokenError {
    enum class Kind {
        Format, Base64, Json, UnsupportedAlgorithm, KeyIdMissing, UnknownKeyId, InvalidSignature,
        InvalidSubject, InvalidAudience, NotYetValid, Expired,
    };
    Kind kind;
    std::string detail;   // Base64, Json: the reader's error text
    TimeDelta duration;   // NotYetValid: nbf - now; Expired: now - exp

    static TokenError of(Kind k) { return TokenError{k, {}, {}}; }
    static TokenError base64(std::string text) { return TokenError{Kind::Base64, std::move(text), {}}; }
    static TokenError json(std::string text) { return TokenError{Kind::Json, std::move(text), {}}; }
    static TokenError not_yet_valid(TimeDelta d) { return TokenError{Kind::NotYetValid, {}, d}; }
    static TokenError expired(TimeDelta d) { return TokenError{Kind::Expired, {}, d}; }

    std::string to_string() const;
};

// ---------------------------------------------------------------------------
// Header and claims

enum class Algorithm { None, EdDSA };
std::string_view to_json_text(Algorithm a) noexcept;

struct Header {
    Algorithm alg = Algorithm::None;
    std::optional<std::string> kid;

    // Reads a JSON object; unknown keys are ignored, a key given twice is an error.
    static Result<Header, JsonError> from_json(std::span<const uint8_t> json);
    // Compact JSON, "alg" first, "kid" only when present.
    std::string to_json() const;

    friend bool operator==(const Header&, const Header&) = default;
};

enum class Subject { Connect };
enum class Audience { Sfu, Gateway };
std::string_view to_json_text(Subject s) noexcept;
std::string_view to_json_text(Audience a) noexcept;

// The room server address of a token: "https://" followed by an authority (host and
// optional port).
struct ServerUri {
    std::string text;  // "https://host" or "https://host:port"
    std::string host;  // as written; IPv6 literals keep their brackets
    std::optional<uint16_t> port;

    const std::string& to_string() const noexcept { return text; }
    friend bool operator==(const ServerUri&, const ServerUri&) = default;
};

struct Claims {
    std::string uid;
    std::optional<std::string> cid;
    OneOrMany<std::string> rid;
    std::optional<std::string> nsp;
    std::optional<std::string> adr;
    std::optional<std::string> ups;
    std::optional<OneOrMany<Subject>> sub;
    std::optional<OneOrMany<Audience>> aud;
    std::optional<Timestamp> exp;
    std::optional<Timestamp> nbf;
    std::optional<std::vector<std::string>> tgs;
    std::optional<Timestamp> tsp;
    std::optional<PeerId> pid;

    // Reads a JSON object. "uid" and "rid" are required; null stands for an absent
    // optional claim; unknown keys are ignored; a key given twice is an error.
    static Result<Claims, JsonError> from_json(std::span<const uint8_t> json);
    // Compact JSON in declaration order, absent claims left out.
    std::string to_json() const;

    // Subject, audience, not-before and expiry checks, in that order. `now` defaults
    // to the current time.
    Result<void, TokenError> verify(Audience expected, TimeDelta leeway,
                                    std::optional<UtcTime> now = std::nullopt) const;

    // Whether "aud" lists `audience`; `if_absent` when "aud" is not given.
    bool is_in_audience(Audience audience, bool if_absent) const;

    // The room server URI from "adr"; nothing when "adr" is absent or is not a valid
    // authority (host with optional port, no user info, path, query or fragment).
    std::optional<ServerUri> uri() const;

    // Same user, connection, rooms, namespace, address, upstream, subjects, audiences
    // and tags; the times and the peer id do not count.
    bool is_similar(const Claims& other) const;

    friend bool operator==(const Claims&, const Claims&) = default;
};

// ---------------------------------------------------------------------------
// Keys

inline constexpr size_t kEd25519KeySize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;
using PublicKey = std::array<uint8_t, kEd25519KeySize>;
using Signature = std::array<uint8_t, kEd25519SignatureSize>;

// An Ed25519 key pair made from a 32-byte seed. The seed is wiped when the object is
// destroyed or overwritten.
class Ed25519KeyPair {
public:
    static Ed25519KeyPair from_seed(std::span<const uint8_t, kEd25519KeySize> seed) noexcept;

    Ed25519KeyPair(const Ed25519KeyPair&) = default;
    Ed25519KeyPair& operator=(const Ed25519KeyPair&) = default;
    ~Ed25519KeyPair();

    const PublicKey& public_key() const noexcept { return public_; }
    // Deterministic signature over `message`.
    Signature sign(std::span<const uint8_t> message) const noexcept;

private:
    Ed25519KeyPair() = default;
    std::array<uint8_t, kEd25519KeySize> seed_{};
    PublicKey public_{};
};

// True when `signature` (which must be 64 bytes) is a valid signature of `message`.
bool ed25519_verify(const PublicKey& key, std::span<const uint8_t> message,
                    std::span<const uint8_t> signature) noexcept;

// The public half of a signing key: what a verifier holds.
struct VerifyingKey {
    Algorithm algorithm = Algorithm::EdDSA;
    PublicKey public_key{};
};

struct SigningKey {
    Algorithm algorithm;
    Ed25519KeyPair key_pair;

    VerifyingKey verifying_key() const noexcept { return {algorithm, key_pair.public_key()}; }
};

// Verification keys by key id.
using KeySet = std::unordered_map<std::string, VerifyingKey>;

// CRC-8 with polynomial 0x31, initial value 0xFF, no reflection, no final XOR.
uint8_t crc8(std::span<const uint8_t> bytes) noexcept;

// The 12-character key id of a public key: standard Base64 of 0x01 followed by the
// eight 8-byte blocks of SHA-512(public key) XORed together.
std::string key_id(const PublicKey& key);

// The public key as 43 characters of unpadded Base64url.
std::string public_key_text(const PublicKey& key);

// An access key: 44 characters of standard Base64 over 33 bytes (version 0x01, 31
// random bytes, CRC-8 of the random bytes). Bytes 1 to 32 are the Ed25519 seed.
struct AccessKey {
    SigningKey signing_key;
    std::string key_id;

    // Base64 errors for text that is not canonical standard Base64; the format error
    // for a wrong length, version or check byte.
    static Result<AccessKey, TokenError> parse(std::string_view text);
    // A fresh access-key text from the operating system's random source.
    static std::string create();
};

// ---------------------------------------------------------------------------
// Parsing and signing

// What the parser checks. Key sets are borrowed: they must outlive the Verify.
class Verify {
public:
    struct Nothing {};
    struct ClaimsOnly {
        Audience audience;
        TimeDelta leeway;
    };
    struct SignatureOnly {
        std::reference_wrapper<const KeySet> keys;
        bool allow_unsigned;
    };
    struct SignatureAndClaims {
        Audience audience;
        bool allow_unsigned;
        TimeDelta leeway;
        std::reference_wrapper<const KeySet> keys;
    };
    using Mode = std::variant<Nothing, ClaimsOnly, SignatureOnly, SignatureAndClaims>;

    static Verify nothing() { return Verify{Nothing{}}; }
    static Verify claims(Audience audience, TimeDelta leeway) { return Verify{ClaimsOnly{audience, leeway}}; }
    static Verify signature(const KeySet& keys, bool allow_unsigned) {
        return Verify{SignatureOnly{keys, allow_unsigned}};
    }
    static Verify signature_and_claims(Audience audience, bool allow_unsigned, TimeDelta leeway, const KeySet& keys) {
        return Verify{SignatureAndClaims{audience, allow_unsigned, leeway, keys}};
    }
    // A temporary key set would dangle.
    static Verify signature(const KeySet&&, bool) = delete;
    static Verify signature_and_claims(Audience, bool, TimeDelta, const KeySet&&) = delete;

    const Mode& mode() const noexcept { return mode_; }
    // The key set and the allow-unsigned flag of the two signature modes; null otherwise.
    const KeySet* key_set() const noexcept;
    bool allow_unsigned() const noexcept;

    // Runs Claims::verify in the two modes that check claims; succeeds in the others.
    Result<void, TokenError> verify_claims(const Claims& claims, std::optional<UtcTime> now = std::nullopt) const;

private:
    explicit Verify(Mode m) : mode_(m) {}
    Mode mode_;
};

struct Token {
    Claims claims;
    std::string text;               // the token exactly as given
    std::optional<std::string> kid;  // the header's key id

    static Result<Token, TokenError> parse(std::string text, const Verify& verify,
                                           std::optional<UtcTime> now = std::nullopt);

    // Header (with `kid` when given), payload exactly as given, and the signature of
    // the key's algorithm (empty for none).
    static std::string sign(std::optional<std::string_view> kid, const SigningKey& key,
                            std::span<const uint8_t> payload);
};

}  // namespace vorn

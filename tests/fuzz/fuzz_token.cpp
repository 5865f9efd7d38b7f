// Token parsing in all four verification modes, access-key parsing and the two
// Base64 decoders, with the properties that must hold for any input:
//   - a token that parses in any mode parses without verification, to the same claims;
//   - parsed claims written back to JSON read back equal;
//   - text that decodes as Base64 is the one canonical encoding of its bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "common/token.hpp"

using namespace vorn;

namespace {

void require(bool ok) {
    if (!ok) __builtin_trap();
}

const KeySet& key_set() {
    static const KeySet keys = [] {
        KeySet k;
        auto key = AccessKey::parse("AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A");
        require(bool(key));
        k.emplace(key->key_id, key->signing_key.verifying_key());
        k.emplace("none", VerifyingKey{Algorithm::None, {}});
        return k;
    }();
    return keys;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const UtcTime now = UtcTime{} + std::chrono::seconds{1'700'000'000};
    const Verify modes[] = {
        Verify::nothing(),
        Verify::claims(Audience::Sfu, TimeDelta::seconds(30)),
        Verify::signature(key_set(), true),
        Verify::signature_and_claims(Audience::Gateway, false, TimeDelta::from(std::chrono::milliseconds(-1500)),
                                     key_set()),
    };

    std::optional<Claims> unverified;
    for (const Verify& verify : modes) {
        auto r = Token::parse(std::string(text), verify, now);
        if (!r) {
            require(!r.error().to_string().empty());
            continue;
        }
        require(r->text == text);
        if (!unverified) {
            // Only the first mode checks nothing; every other mode does more.
            require(verify.mode().index() == 0);
            unverified = r->claims;
        }
        require(r->claims == *unverified);
        require(r->claims.is_similar(*unverified));
        auto again = Claims::from_json(base64::as_bytes(r->claims.to_json()));
        require(again && *again == r->claims);
        if (auto uri = r->claims.uri()) require(uri->text.starts_with("https://") && !uri->host.empty());
        (void)r->claims.is_in_audience(Audience::Sfu, false);
    }

    if (auto b = base64::decode_url(text)) require(base64::encode_url(*b) == text);
    if (auto b = base64::decode_standard(text)) require(base64::encode_standard(*b) == text);

    auto key = AccessKey::parse(text);
    if (key) {
        require(text.size() == 44 && key->key_id.size() == 12);
    } else {
        require(!key.error().to_string().empty());
    }
    return 0;
}

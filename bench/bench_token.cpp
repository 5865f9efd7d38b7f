// Token signing and parsing with signature and claim checks.
#include <benchmark/benchmark.h>

#include <string>

#include "common/base64.hpp"
#include "common/token.hpp"

namespace {

using namespace vorn;

// The claims are signed as raw bytes; kNow lies 1000 s after nbf and 3600 s before exp.
const std::string kClaims =
    R"({"uid":"user-1","cid":"conn-1","rid":"lobby","adr":"sfu.example.invalid:4433","sub":"connect",)"
    R"("aud":"sfu","exp":1700003600,"nbf":1699999000,"pid":7})";
const UtcTime kNow = UtcTime{} + std::chrono::seconds{1'700'000'000};

void BM_Sign(benchmark::State& state) {
    // A new key is made and parsed once, outside the timed loop; the dereference relies on
    // create's output parsing.
    const AccessKey key = *AccessKey::parse(AccessKey::create());
    for (auto _ : state) {
        benchmark::DoNotOptimize(Token::sign(key.key_id, key.signing_key, base64::as_bytes(kClaims)));
    }
}
BENCHMARK(BM_Sign);

void BM_ParseVerified(benchmark::State& state) {
    const AccessKey key = *AccessKey::parse(AccessKey::create());
    // The verifier knows only this single key id and its verifying key.
    const KeySet keys{{key.key_id, key.signing_key.verifying_key()}};
    const std::string token = Token::sign(key.key_id, key.signing_key, base64::as_bytes(kClaims));
    const Verify verify = Verify::signature_and_claims(Audience::Sfu, false, TimeDelta::seconds(5), keys);
    for (auto _ : state) {
        auto r = Token::parse(token, verify, kNow);
        // A failed verification marks the run with an error instead of measuring a rejected parse.
        if (!r) state.SkipWithError("token did not verify");
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_ParseVerified);

void BM_ParseUnverified(benchmark::State& state) {
    const AccessKey key = *AccessKey::parse(AccessKey::create());
    const std::string token = Token::sign(key.key_id, key.signing_key, base64::as_bytes(kClaims));
    // This parses the same token with Verify::nothing; compared with BM_ParseVerified, it shows
    // what the signature and claim checks add.
    for (auto _ : state) benchmark::DoNotOptimize(Token::parse(token, Verify::nothing()));
}
BENCHMARK(BM_ParseUnverified);

}  // namespace

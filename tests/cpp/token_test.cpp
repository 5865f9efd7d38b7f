// Room tokens, access keys, Base64 and OneOrMany.
//
// Fixed vectors marked "independent" were computed outside this code base: RFC 4648
// and RFC 8032 test vectors, the catalogued CRC-8/NRSC-5 check value, and values made
// with Python's hashlib/base64 and the `cryptography` package's Ed25519 (see
// make_vectors in the comment near kAccessKeyVector).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/one_or_many.hpp"
#include "common/token.hpp"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Kind = TokenError::Kind;

// Copies the characters into bytes so they can be compared with decoder output.
std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// Reads two hex digits per byte. A trailing odd digit is ignored, and std::stoi throws on
// characters that are not hex.
std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// Unpadded URL-alphabet Base64, the encoding that each token part uses.
std::string b64u(std::string_view s) { return base64::encode_url(base64::as_bytes(s)); }

// A token from raw header and claims JSON and a raw signature part.
std::string make_token(std::string_view header, std::string_view claims, std::string_view signature = "") {
    // The signature part is inserted raw, not encoded, so tests can put invalid Base64 or any text
    // there.
    return b64u(header) + "." + b64u(claims) + "." + std::string(signature);
}

// An unsigned header. With kMinimalClaims it forms the smallest token that parses: uid and rid are
// the claims whose absence ClaimsJsonErrors rejects.
constexpr std::string_view kNoneHeader = R"({"alg":"none"})";
constexpr std::string_view kMinimalClaims = R"({"uid":"u","rid":"r"})";

// The same instant in two forms: kNow is passed to the verify calls, and kNowSecs is used to write
// claim numbers through at().
const UtcTime kNow = UtcTime{} + 1'700'000'000s;
const int64_t kNowSecs = 1'700'000'000;

// ---------------------------------------------------------------------------
// Base64

struct Rfc4648Vector {
    // One input byte string with its expected standard (padded) and URL (unpadded) encodings.
    std::string_view bytes, standard, url;
};
// RFC 4648 section 10, plus bytes that use the two alphabet-specific symbols.
const Rfc4648Vector kRfc4648[] = {
    {"", "", ""},
    {"f", "Zg==", "Zg"},
    {"fo", "Zm8=", "Zm8"},
    {"foo", "Zm9v", "Zm9v"},
    {"foob", "Zm9vYg==", "Zm9vYg"},
    {"fooba", "Zm9vYmE=", "Zm9vYmE"},
    {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
    {"\xfb\xff", "+/8=", "-_8"},
    {"\xff\xef\xbe", "/+++", "_---"},
};

// Every vector is checked in both directions and in both alphabets. The last two vectors produce
// the symbols where the alphabets differ: '+' and '/' against '-' and '_'.
TEST(Base64, EncodesAndDecodesRfcVectors) {
    for (const auto& v : kRfc4648) {
        SCOPED_TRACE(v.standard);
        EXPECT_EQ(base64::encode_standard(base64::as_bytes(v.bytes)), v.standard);
        EXPECT_EQ(base64::encode_url(base64::as_bytes(v.bytes)), v.url);
        auto s = base64::decode_standard(v.standard);
        ASSERT_TRUE(s);
        EXPECT_EQ(*s, bytes_of(v.bytes));
        auto u = base64::decode_url(v.url);
        ASSERT_TRUE(u);
        EXPECT_EQ(*u, bytes_of(v.bytes));
    }
}

// Lengths 0 to 70 hit each remainder of n mod 3 many times. The fill pattern depends on n, so each
// length encodes different bytes; for example n = 1 gives the single byte 0 + 11 + 5 = 16.
TEST(Base64, RoundTripsEveryLength) {
    for (size_t n = 0; n <= 70; ++n) {
        std::vector<uint8_t> data(n);
        for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i * 37 + n * 11 + 5);
        auto s = base64::decode_standard(base64::encode_standard(data));
        auto u = base64::decode_url(base64::encode_url(data));
        ASSERT_TRUE(s && u) << n;
        EXPECT_EQ(*s, data);
        EXPECT_EQ(*u, data);
    }
}

struct Base64Reject {
    std::string_view text;
    base64::DecodeError::Kind kind;
};

TEST(Base64, StandardRejectsNonCanonicalText) {
    using K = base64::DecodeError::Kind;
    // The standard decoder requires a length that is a multiple of 4, padding only at the end and
    // at most two padding characters, zero unused bits in the last symbol, and only
    // standard-alphabet characters. "Zh==" fails because 'h' sets a low bit that "Zg==" leaves
    // clear.
    const Base64Reject cases[] = {
        {"Zg", K::InvalidLength},          // padding required
        {"Zg=", K::InvalidLength},         // incomplete padding
        {"Zm9vY", K::InvalidLength},
        {"Zh==", K::InvalidLastSymbol},    // trailing bits set
        {"Zm9=", K::InvalidLastSymbol},
        {"Z===", K::InvalidPadding},       // three padding characters
        {"====", K::InvalidPadding},
        {"Zg==Zm9v", K::InvalidPadding},   // padding inside the text
        {"Zm=v", K::InvalidPadding},
        {"Zm9v\n", K::InvalidSymbol},      // line break
        {" Zm9v", K::InvalidSymbol},       // whitespace
        {"Zm9v YmFy", K::InvalidSymbol},
        {"-_8=", K::InvalidSymbol},        // URL-safe symbols
        {std::string_view("Zm9v\0", 5), K::InvalidSymbol},  // NUL
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto r = base64::decode_standard(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
    }
    // The first offending character is the one reported.
    auto r = base64::decode_standard("Zm9v Ym+y");
    // The text has 9 characters, so its length is wrong too, but the invalid symbol is reported.
    // The space at index 4 is the only bad character, because '+' belongs to the standard
    // alphabet.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().offset, 4u);
    EXPECT_EQ(r.error().to_string(), "invalid symbol at offset 4");
}

// The URL decoder accepts no padding at all. A length of 1 mod 4 can never be valid, and the
// unused bits of the last symbol must be zero.
TEST(Base64, UrlRejectsPaddingForeignSymbolsAndTrailingBits) {
    using K = base64::DecodeError::Kind;
    const Base64Reject cases[] = {
        {"Zg==", K::InvalidPadding},
        {"Zm8=", K::InvalidPadding},
        {"+/8", K::InvalidSymbol},   // standard-only symbols
        {"Zm9/", K::InvalidSymbol},
        {"Zm9v\r\n", K::InvalidSymbol},
        {"Z", K::InvalidLength},
        {"Zm9vY", K::InvalidLength},
        {"Zh", K::InvalidLastSymbol},
        {"Zm9", K::InvalidLastSymbol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        auto r = base64::decode_url(c.text);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
    }
}

// ---------------------------------------------------------------------------
// OneOrMany

TEST(OneOrMany, SingleValueDiffersFromOneElementList) {
    // The form is part of the value: a single "a" and the one-element list ["a"] compare unequal,
    // although both have size 1 and the same items.
    const auto one = OneOrMany<std::string>::one("a");
    const auto many = OneOrMany<std::string>::many({"a"});
    EXPECT_NE(one, many);
    EXPECT_EQ(one, OneOrMany<std::string>::one("a"));
    EXPECT_TRUE(one.is_one());
    EXPECT_TRUE(many.is_many());
    ASSERT_EQ(one.size(), 1u);
    ASSERT_EQ(many.size(), 1u);
    EXPECT_EQ(one.items()[0], many.items()[0]);
    EXPECT_TRUE(one.contains("a"));
    EXPECT_FALSE(one.contains("b"));
    EXPECT_TRUE(OneOrMany<int>().empty());
    // A list element type works too: the forms stay distinguishable.
    const auto nested = OneOrMany<std::vector<int>>::one({1, 2});
    EXPECT_TRUE(nested.is_one());
    EXPECT_EQ(nested.items()[0], (std::vector<int>{1, 2}));
}

// read_one_or_many first tries the element reader on the value itself and then reads it as an
// array. One bad element makes the whole list fail. When writing, the stored form is kept, so
// many({3}) becomes "[3]" and not "3".
TEST(OneOrMany, ReadsSingleFormFirstThenList) {
    const auto read_int = [](const nlohmann::json& j) -> Result<int, std::string> {
        if (!j.is_number_integer()) return err(std::string("not an integer"));
        return j.get<int>();
    };
    auto one = read_one_or_many<int, std::string>(nlohmann::json(7), read_int);
    ASSERT_TRUE(one);
    EXPECT_EQ(*one, OneOrMany<int>::one(7));
    auto many = read_one_or_many<int, std::string>(nlohmann::json::parse("[1,2]"), read_int);
    ASSERT_TRUE(many);
    EXPECT_EQ(*many, OneOrMany<int>::many({1, 2}));
    EXPECT_FALSE((read_one_or_many<int, std::string>(nlohmann::json::parse("[1,\"x\"]"), read_int)));
    EXPECT_FALSE((read_one_or_many<int, std::string>(nlohmann::json("x"), read_int)));
    EXPECT_EQ(write_one_or_many(*one, [](int v) { return nlohmann::ordered_json(v); }).dump(), "7");
    EXPECT_EQ(write_one_or_many(*many, [](int v) { return nlohmann::ordered_json(v); }).dump(), "[1,2]");
    EXPECT_EQ(write_one_or_many(OneOrMany<int>::many({3}), [](int v) { return nlohmann::ordered_json(v); }).dump(),
              "[3]");
}

// ---------------------------------------------------------------------------
// Durations

TEST(TimeDelta, RendersIso8601) {
    // TimeDelta holds whole seconds plus non-negative nanoseconds. So {-1, 500'000'000} is -0.5 s,
    // rendered "-PT0.5S". Days are split off before hours: 90061 s = 86400 + 3600 + 60 + 1 gives
    // "P1DT1H1M1.5S".
    const struct {
        TimeDelta d;
        std::string_view text;
    } cases[] = {
        {{0, 0}, "PT0S"},
        {{5, 0}, "PT5S"},
        {{60, 0}, "PT1M"},
        {{3600, 0}, "PT1H"},
        {{3661, 0}, "PT1H1M1S"},
        {{86400, 0}, "P1D"},
        {{90061, 500'000'000}, "P1DT1H1M1.5S"},
        {{0, 1}, "PT0.000000001S"},
        {{-5, 0}, "-PT5S"},
        {{-1, 500'000'000}, "-PT0.5S"},
        {{-86401, 0}, "-P1DT1S"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.d.to_iso8601(), c.text) << c.text;
}

TEST(TimeDelta, BetweenTimestampAndNowKeepsNanoseconds) {
    const Timestamp t{std::chrono::seconds{100}};
    const UtcTime now = UtcTime{} + 98s + 250ms;
    EXPECT_EQ(TimeDelta::between(t, now), (TimeDelta{1, 750'000'000}));
    EXPECT_EQ(TimeDelta::between(now, t), (TimeDelta{-2, 250'000'000}));
    EXPECT_EQ(TimeDelta::from(-1500ms), (TimeDelta{-2, 500'000'000}));
    EXPECT_LT(TimeDelta::from(-1500ms), TimeDelta::seconds(-1));
}

// ---------------------------------------------------------------------------
// Parsing: format, Base64 and JSON

TEST(TokenParse, NeedsTwoDots) {
    // Every text here has fewer than two dots. "eyJhbGciOiJub25lIn0.e30" has one dot, so it fails
    // as Format before any decoding.
    for (std::string_view text : {"", "abc", "eyJhbGciOiJub25lIn0.e30", "."}) {
        auto r = Token::parse(std::string(text), Verify::nothing());
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().kind, Kind::Format);
        EXPECT_EQ(r.error().to_string(), "token is not formatted correctly");
    }
    // With three dots the claims part runs from the first to the last dot.
    const std::string claims = b64u(kMinimalClaims);
    // With three dots the parts are split at the first and the last dot. The claims part then
    // contains a '.', which is not Base64, so the error is Base64 and not Format.
    auto r = Token::parse(b64u(kNoneHeader) + "." + claims + "." + claims + ".", Verify::nothing());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Base64);
}

// Verify::nothing() does not decode the signature part, so an empty, invalid or arbitrary part is
// accepted. The header's kid is still read, and `text` keeps the whole token as given.
TEST(TokenParse, WithoutVerificationIgnoresTheSignaturePart) {
    for (std::string_view sig : {"", "!!not base64!!", "AAAA"}) {
        auto r = Token::parse(make_token(R"({"alg":"EdDSA","kid":"k1"})", kMinimalClaims, sig), Verify::nothing());
        ASSERT_TRUE(r) << sig << ": " << r.error().to_string();
        EXPECT_EQ(r->claims.uid, "u");
        EXPECT_EQ(r->kid, "k1");
        EXPECT_EQ(r->text, make_token(R"({"alg":"EdDSA","kid":"k1"})", kMinimalClaims, sig));
    }
}

TEST(TokenParse, RejectsBase64PaddingAndStandardSymbols) {
    const std::string header = b64u(kNoneHeader);
    // "u?" and "r>" are chosen so that the URL encoding contains '-' and '_'. The ASSERT confirms
    // that the swap below actually changes something.
    const std::string claims = b64u(R"({"uid":"u?","rid":"r>"})");  // encodes with '-' and '_'
    ASSERT_NE(claims.find_first_of("-_"), std::string::npos);
    ASSERT_TRUE(Token::parse(header + "." + claims + ".", Verify::nothing()));

    std::string standard = claims;
    for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
    const std::string padded_header = base64::encode_standard(base64::as_bytes(kNoneHeader));
    ASSERT_EQ(padded_header.back(), '=');
    // The four tokens are: claims in the standard alphabet, a padded header, claims with a '='
    // added, and a space before the first dot. Each is rejected as Base64.
    for (const std::string& token : {header + "." + standard + ".", padded_header + "." + claims + ".",
                                     header + "." + claims + "=.", header + " ." + claims + "."}) {
        auto r = Token::parse(token, Verify::nothing());
        ASSERT_FALSE(r) << token;
        EXPECT_EQ(r.error().kind, Kind::Base64) << token;
        EXPECT_TRUE(r.error().to_string().starts_with("token contains invalid base64 encoding (")) << token;
    }
}

// The header must be one JSON object. alg must be exactly "none" or "EdDSA", case included, and
// kid must be a string or null. Extra keys and surrounding whitespace are accepted. Duplicate
// keys, trailing text, a non-object, a byte order mark and empty text are rejected.
TEST(TokenParse, HeaderJson) {
    const struct {
        std::string_view header;
        bool ok;
    } cases[] = {
        {R"({"alg":"none"})", true},
        {R"({"alg":"EdDSA","kid":"x"})", true},
        {R"({"alg":"EdDSA","kid":null})", true},
        {R"({"alg":"none","typ":"JWT","x":{"y":[1,2]}})", true},  // extra keys are ignored
        {R"( {"alg" : "none"} )", true},
        {R"({"alg":"HS256"})", false},
        {R"({"alg":"eddsa"})", false},
        {R"({"alg":"EdDSA","kid":5})", false},
        {R"({"kid":"x"})", false},
        {R"({"alg":"none","alg":"EdDSA"})", false},   // a key given twice
        {R"({"alg":"none"} x)", false},               // trailing text
        {R"(["none"])", false},
        {"\xEF\xBB\xBF{\"alg\":\"none\"}", false},  // byte order mark
        {"", false},
    };
    for (const auto& c : cases) {
        auto r = Token::parse(make_token(c.header, kMinimalClaims), Verify::nothing());
        EXPECT_EQ(bool(r), c.ok) << c.header;
        // The kind is checked only where failure was expected. An unexpected result is already
        // reported by the EXPECT above.
        if (!r && !c.ok) {
            EXPECT_EQ(r.error().kind, Kind::Json) << c.header;
        }
    }
    // The error text lists the accepted alg values and names the field.
    auto r = Token::parse(make_token(R"({"alg":"RS256"})", kMinimalClaims), Verify::nothing());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(),
              "token contains invalid json (unknown variant \"RS256\", expected `none` or `EdDSA` in field `alg`)");
}

// Each error text must start with the JSON prefix and contain `mention`. The cases cover missing
// or null required claims, duplicate keys at any depth, wrong types, fractional or string times,
// integers out of range (pid must fit in 32 bits, times in the calendar range), and text that is
// not JSON.
TEST(TokenParse, ClaimsJsonErrors) {
    const struct {
        std::string_view claims;
        std::string_view mention;  // a word the error text must contain
    } cases[] = {
        {R"({"uid":"u"})", "`rid`"},
        {R"({"rid":"r"})", "`uid`"},
        {R"({"uid":"u","rid":null})", "`rid`"},
        {R"({"uid":"u","rid":"r","uid":"v"})", "duplicate key \"uid\""},
        {R"({"uid":"u","rid":"r","extra":{"a":1,"a":2}})", "duplicate key \"a\""},
        {R"({"uid":"u","rid":["r",1]})", "rid"},
        {R"({"uid":7,"rid":"r"})", "uid"},
        {R"({"uid":"u","rid":"r","sub":"disconnect"})", "sub"},
        {R"({"uid":"u","rid":"r","sub":["connect","x"]})", "sub"},
        {R"({"uid":"u","rid":"r","aud":"client"})", "aud"},
        {R"({"uid":"u","rid":"r","exp":1.5})", "exp"},
        {R"({"uid":"u","rid":"r","exp":"1700000000"})", "exp"},
        {R"({"uid":"u","rid":"r","nbf":1e3})", "nbf"},
        {R"({"uid":"u","rid":"r","exp":9223372036854775807})", "exp"},
        {R"({"uid":"u","rid":"r","tsp":-9223372036854775808})", "tsp"},
        {R"({"uid":"u","rid":"r","exp":18446744073709551615})", "exp"},
        {R"({"uid":"u","rid":"r","pid":-1})", "pid"},
        {R"({"uid":"u","rid":"r","pid":4294967296})", "pid"},
        {R"({"uid":"u","rid":"r","tgs":"a"})", "tgs"},
        {R"({"uid":"u","rid":"r","tgs":["a",null]})", "tgs"},
        {R"({"uid":"u","rid":"r",})", "parse error"},
        {R"({"uid":"u\ud800","rid":"r"})", "parse error"},  // lone surrogate escape
        {"{\"uid\":\"\xff\",\"rid\":\"r\"}", "parse error"},  // not UTF-8
    };
    for (const auto& c : cases) {
        auto r = Token::parse(make_token(kNoneHeader, c.claims), Verify::nothing());
        ASSERT_FALSE(r) << c.claims;
        EXPECT_EQ(r.error().kind, Kind::Json) << c.claims;
        const std::string text = r.error().to_string();
        EXPECT_TRUE(text.starts_with("token contains invalid json (")) << text;
        EXPECT_NE(text.find(c.mention), std::string::npos) << text;
    }
}

// 5000 nested arrays inside an unknown claim are rejected as Json, while 100 are accepted. The
// depth limit therefore lies between the two, and it applies to values the claims reader otherwise
// ignores.
TEST(TokenParse, NestingDepthIsBounded) {
    const std::string deep = R"({"uid":"u","rid":"r","x":)" + std::string(5000, '[') + std::string(5000, ']') + "}";
    auto r = Token::parse(make_token(kNoneHeader, deep), Verify::nothing());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Json);
    const std::string ok = R"({"uid":"u","rid":"r","x":)" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_TRUE(Token::parse(make_token(kNoneHeader, ok), Verify::nothing()));
}

// Every known claim is set, with rid and aud as lists and sub as a single value. pid is the
// largest 32-bit value, and an unknown nested claim is ignored. The header has no kid, so kid
// stays empty.
TEST(TokenParse, ReadsEveryClaim) {
    const std::string_view json = R"({"uid":"user","cid":"conn","rid":["a","b"],"nsp":"ns","adr":"h:1","ups":"up",
        "sub":"connect","aud":["sfu","gateway"],"exp":1700000100,"nbf":1699999900,"tgs":["t1","t2"],
        "tsp":1699999000,"pid":4294967295,"unknown":{"z":[1,{"q":null}]}})";
    auto r = Token::parse(make_token(kNoneHeader, json), Verify::nothing());
    ASSERT_TRUE(r) << r.error().to_string();
    const Claims& c = r->claims;
    EXPECT_EQ(c.uid, "user");
    EXPECT_EQ(c.cid, "conn");
    EXPECT_EQ(c.rid, OneOrMany<std::string>::many({"a", "b"}));
    EXPECT_EQ(c.nsp, "ns");
    EXPECT_EQ(c.adr, "h:1");
    EXPECT_EQ(c.ups, "up");
    EXPECT_EQ(c.sub, OneOrMany<Subject>::one(Subject::Connect));
    EXPECT_EQ(c.aud, (OneOrMany<Audience>::many({Audience::Sfu, Audience::Gateway})));
    EXPECT_EQ(c.exp, Timestamp{1700000100s});
    EXPECT_EQ(c.nbf, Timestamp{1699999900s});
    EXPECT_EQ(c.tgs, (std::vector<std::string>{"t1", "t2"}));
    EXPECT_EQ(c.tsp, Timestamp{1699999000s});
    EXPECT_EQ(c.pid, 4294967295u);
    EXPECT_FALSE(r->kid);

    // Null stands for an absent claim.
    auto n = Token::parse(
        make_token(kNoneHeader, R"({"uid":"u","rid":"r","cid":null,"sub":null,"exp":null,"pid":null,"tgs":null})"),
        Verify::nothing());
    // A null optional claim reads as absent, not as an error.
    ASSERT_TRUE(n);
    EXPECT_FALSE(n->claims.cid || n->claims.sub || n->claims.exp || n->claims.pid || n->claims.tgs);

    // The writer reproduces the same claims.
    auto again = Claims::from_json(base64::as_bytes(c.to_json()));
    // to_json output read back gives equal Claims, including the single or list form of each
    // field.
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, c);
}

TEST(TokenParse, TimestampRangeIsTheYearsOfTheCalendar) {
    // Independent: 32767-12-31T23:59:59Z and -32767-01-01T00:00:00Z as Unix time.
    const int64_t max = 971890963199;
    const int64_t min = -1096193779200;
    for (int64_t v : {max, min, int64_t{0}}) {
        auto r = Token::parse(make_token(kNoneHeader, R"({"uid":"u","rid":"r","exp":)" + std::to_string(v) + "}"),
                              Verify::nothing());
        ASSERT_TRUE(r) << v;
        // count() equals the number written, so Timestamp counts whole seconds since the Unix
        // epoch.
        EXPECT_EQ(r->claims.exp->time_since_epoch().count(), v);
    }
    // One second past either end of the range is rejected as Json, for nbf as for exp.
    for (int64_t v : {max + 1, min - 1}) {
        auto r = Token::parse(make_token(kNoneHeader, R"({"uid":"u","rid":"r","nbf":)" + std::to_string(v) + "}"),
                              Verify::nothing());
        ASSERT_FALSE(r) << v;
        EXPECT_EQ(r.error().kind, Kind::Json);
    }
}

// ---------------------------------------------------------------------------
// Claim checks

Claims claims_from(std::string_view json) {
    // On failure this records the error and returns default Claims, so the calling test goes on
    // and reports its own mismatches as well.
    auto r = Claims::from_json(base64::as_bytes(json));
    EXPECT_TRUE(r) << json << ": " << (r ? "" : r.error().text);
    return r ? *r : Claims{};
}

// `extra` is spliced in after rid, so it must begin with a comma or be empty.
std::string claims_with(std::string_view extra) { return R"({"uid":"u","rid":"r")" + std::string(extra) + "}"; }
// A time relative to kNow as JSON text; at(-10) is "1699999990".
std::string at(int64_t offset) { return std::to_string(kNowSecs + offset); }

// A token counts as expired once now minus exp is at least the leeway, and the reported lateness
// is now minus exp, without the leeway. exp at(-5) with leeway 5 gives 5 ≥ 5, expired by PT5S,
// while at(-4) gives 4 < 5 and passes. nbf fails once nbf minus now exceeds the leeway: at(1)
// fails with no leeway but passes with leeway 1. A negative leeway makes a token expire 3 s early.
TEST(ClaimsVerify, SubjectAudienceAndTimes) {
    const struct {
        std::string extra;
        TimeDelta leeway;
        std::optional<std::string_view> error;  // display text, or success
    } cases[] = {
        {"", {}, std::nullopt},
        {R"(,"sub":"connect")", {}, std::nullopt},
        {R"(,"sub":["connect"])", {}, std::nullopt},
        {R"(,"sub":[])", {}, "token has invalid subject"},
        {R"(,"aud":"sfu")", {}, std::nullopt},
        {R"(,"aud":["gateway","sfu"])", {}, std::nullopt},
        {R"(,"aud":"gateway")", {}, "token has invalid audience"},
        {R"(,"aud":[])", {}, "token has invalid audience"},
        // Expiry: expired from the very second named by "exp" on.
        {",\"exp\":" + at(0), {}, "token has expired; PT0S too late"},
        {",\"exp\":" + at(1), {}, std::nullopt},
        {",\"exp\":" + at(-10), TimeDelta::seconds(5), "token has expired; PT10S too late"},
        {",\"exp\":" + at(-4), TimeDelta::seconds(5), std::nullopt},
        {",\"exp\":" + at(-5), TimeDelta::seconds(5), "token has expired; PT5S too late"},
        {",\"exp\":" + at(3), TimeDelta::seconds(-3), "token has expired; -PT3S too late"},
        // Not-before: valid from the second it names.
        {",\"nbf\":" + at(0), {}, std::nullopt},
        {",\"nbf\":" + at(1), {}, "token is not yet valid; PT1S too early"},
        {",\"nbf\":" + at(1), TimeDelta::seconds(1), std::nullopt},
        {",\"nbf\":" + at(2), TimeDelta::seconds(1), "token is not yet valid; PT2S too early"},
        {",\"nbf\":" + at(3600 + 61), {}, "token is not yet valid; PT1H1M1S too early"},
        // First failure wins: subject, audience, not-before, expiry.
        {R"(,"sub":[],"aud":"gateway")", {}, "token has invalid subject"},
        {",\"aud\":\"gateway\",\"nbf\":" + at(9), {}, "token has invalid audience"},
        {",\"nbf\":" + at(9) + ",\"exp\":" + at(-9), {}, "token is not yet valid; PT9S too early"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extra);
        const Claims claims = claims_from(claims_with(c.extra));
        // The checks run against the fixed kNow, so the outcome does not depend on the machine
        // clock.
        auto r = claims.verify(Audience::Sfu, c.leeway, kNow);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().to_string();
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().to_string(), *c.error);
        }
    }
}

// now is half a second after kNow. exp at(1) still has 0.5 s left and passes. nbf at(1) is 0.5 s
// early, and the error carries that exact duration. exp at(0) is 0.5 s late, which is within a 600
// ms leeway.
TEST(ClaimsVerify, ComparesWithSubsecondPrecision) {
    const UtcTime now = kNow + 500ms;
    auto exp = claims_from(claims_with(",\"exp\":" + at(1))).verify(Audience::Sfu, {}, now);
    EXPECT_TRUE(exp);
    auto nbf = claims_from(claims_with(",\"nbf\":" + at(1))).verify(Audience::Sfu, {}, now);
    ASSERT_FALSE(nbf);
    EXPECT_EQ(nbf.error().to_string(), "token is not yet valid; PT0.5S too early");
    EXPECT_EQ(nbf.error().duration, (TimeDelta{0, 500'000'000}));
    auto late = claims_from(claims_with(",\"exp\":" + at(0))).verify(Audience::Sfu, TimeDelta::from(600ms), now);
    EXPECT_TRUE(late);
}

// With no time argument the real clock is used. exp = 1 lies in 1970, and 99999999999 lies
// thousands of years ahead.
TEST(ClaimsVerify, DefaultsToTheCurrentTime) {
    // Far in the past and far in the future, so that the real clock decides.
    EXPECT_FALSE(claims_from(claims_with(R"(,"exp":1)")).verify(Audience::Sfu, {}));
    EXPECT_TRUE(claims_from(claims_with(R"(,"exp":99999999999)")).verify(Audience::Sfu, {}));
}

// The token expired one second before kNow. Only the two claim-checking modes reject it, with
// Kind::Expired, and a 2 s leeway lets it pass again. In the signature-only mode with unsigned
// tokens allowed, the empty KeySet still accepts this alg "none" token. verify_claims on the same
// Verify gives the same outcome as the parse.
TEST(ClaimsVerify, ParserChecksClaimsOnlyInClaimModes) {
    const KeySet keys;
    const std::string expired = make_token(kNoneHeader, claims_with(",\"exp\":" + at(-1)));
    const struct {
        Verify verify;
        bool ok;
    } cases[] = {
        {Verify::nothing(), true},
        {Verify::signature(keys, true), true},
        {Verify::claims(Audience::Sfu, {}), false},
        {Verify::signature_and_claims(Audience::Sfu, true, {}, keys), false},
        {Verify::claims(Audience::Sfu, TimeDelta::seconds(2)), true},
    };
    for (const auto& c : cases) {
        auto r = Token::parse(expired, c.verify, kNow);
        // The mode's variant index identifies the failing case.
        EXPECT_EQ(bool(r), c.ok) << c.verify.mode().index();
        if (!r) {
            EXPECT_EQ(r.error().kind, Kind::Expired);
        }
        const Claims claims = claims_from(claims_with(",\"exp\":" + at(-1)));
        EXPECT_EQ(bool(c.verify.verify_claims(claims, kNow)), c.ok);
    }
}

// The second argument decides the result only when aud is absent. When aud is present, membership
// decides, so "gateway" is not in the Sfu audience even with true.
TEST(Claims, IsInAudience) {
    const Claims none = claims_from(claims_with(""));
    EXPECT_FALSE(none.is_in_audience(Audience::Sfu, false));
    EXPECT_TRUE(none.is_in_audience(Audience::Gateway, true));
    const Claims gw = claims_from(claims_with(R"(,"aud":"gateway")"));
    EXPECT_TRUE(gw.is_in_audience(Audience::Gateway, false));
    EXPECT_FALSE(gw.is_in_audience(Audience::Sfu, true));
    const Claims both = claims_from(claims_with(R"(,"aud":["sfu","gateway"])"));
    EXPECT_TRUE(both.is_in_audience(Audience::Sfu, false));
    EXPECT_TRUE(both.is_in_audience(Audience::Gateway, false));
}

TEST(Claims, UriFromAuthority) {
    const struct {
        std::string_view adr;
        std::string_view host;
        std::optional<uint16_t> port;
    } valid[] = {
        {"sfu.example.com:4433", "sfu.example.com", 4433},
        {"sfu.example.com", "sfu.example.com", std::nullopt},
        {"127.0.0.1:443", "127.0.0.1", 443},
        {"[::1]:8443", "[::1]", 8443},
        {"[2001:db8::7]", "[2001:db8::7]", std::nullopt},
        {"localhost:65535", "localhost", 65535},
    };
    for (const auto& v : valid) {
        Claims c = claims_from(claims_with(""));
        c.adr = std::string(v.adr);
        auto u = c.uri();
        ASSERT_TRUE(u) << v.adr;
        EXPECT_EQ(u->to_string(), "https://" + std::string(v.adr));
        EXPECT_EQ(u->host, v.host);
        EXPECT_EQ(u->port, v.port);
    }
    for (std::string_view adr : {"", ":443", "host:", "host:65536", "host:44x", "host:-1", "host:1:2",
                                 "host/path", "host:443/path", "host?q", "host#f", "user@host", "ho st",
                                 "a..b", ".host", "[::1", "[::1]x", "[zz::1]:1", "[]:1", "https://host"}) {
        Claims c = claims_from(claims_with(""));
        c.adr = std::string(adr);
        EXPECT_FALSE(c.uri()) << adr;
    }
    // Without adr there is no URI.
    EXPECT_FALSE(claims_from(claims_with("")).uri());
}

// exp, nbf, tsp and pid are ignored even when absent on one side. Every other field must match
// exactly, including the single or list form and the order and content of tgs. Each change is
// checked in both directions, because is_similar must be symmetric.
TEST(Claims, IsSimilarIgnoresOnlyTimesAndPeerId) {
    const std::string base =
        R"("uid":"u","cid":"c","rid":"r","nsp":"n","adr":"a:1","ups":"p","sub":"connect","aud":"sfu","tgs":["t"])";
    const Claims a = claims_from("{" + base + R"(,"exp":1,"nbf":2,"tsp":3,"pid":4})");
    EXPECT_TRUE(a.is_similar(a));
    EXPECT_TRUE(a.is_similar(claims_from("{" + base + R"(,"exp":10,"nbf":20,"tsp":30,"pid":40})")));
    EXPECT_TRUE(a.is_similar(claims_from("{" + base + "}")));

    const struct {
        std::string_view name;
        void (*change)(Claims&);
    } changes[] = {
        {"uid", [](Claims& c) { c.uid = "v"; }},
        {"cid", [](Claims& c) { c.cid.reset(); }},
        {"rid one-element list", [](Claims& c) { c.rid = OneOrMany<std::string>::many({"r"}); }},
        {"rid", [](Claims& c) { c.rid = OneOrMany<std::string>::one("s"); }},
        {"nsp", [](Claims& c) { c.nsp = "m"; }},
        {"adr", [](Claims& c) { c.adr.reset(); }},
        {"ups", [](Claims& c) { c.ups = ""; }},
        {"sub", [](Claims& c) { c.sub = OneOrMany<Subject>::many({Subject::Connect}); }},
        {"aud", [](Claims& c) { c.aud = OneOrMany<Audience>::one(Audience::Gateway); }},
        {"tgs order", [](Claims& c) { c.tgs = std::vector<std::string>{"t", "t"}; }},
        {"tgs absent", [](Claims& c) { c.tgs.reset(); }},
    };
    for (const auto& ch : changes) {
        Claims b = a;
        ch.change(b);
        EXPECT_FALSE(a.is_similar(b)) << ch.name;
        EXPECT_FALSE(b.is_similar(a)) << ch.name;
    }
}

// ---------------------------------------------------------------------------
// Keys and signatures

// Independent (RFC 8032 section 7.1, test 1).
TEST(Ed25519, MatchesRfc8032) {
    // RFC 8032 test 1 signs the empty message, which is why sign and verify receive empty spans.
    const auto seed = from_hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60");
    const auto pair = Ed25519KeyPair::from_seed(std::span<const uint8_t, 32>(seed.data(), 32));
    EXPECT_EQ(std::vector<uint8_t>(pair.public_key().begin(), pair.public_key().end()),
              from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
    const Signature sig = pair.sign({});
    EXPECT_EQ(std::vector<uint8_t>(sig.begin(), sig.end()),
              from_hex("e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
                       "6bd25bf5f0595bbe24655141438e7a100b"));
    EXPECT_TRUE(ed25519_verify(pair.public_key(), {}, sig));
    Signature bad = sig;
    // Flipping one bit of the signature must fail verification.
    bad[10] ^= 1;
    EXPECT_FALSE(ed25519_verify(pair.public_key(), {}, bad));
    // A 63-byte signature is rejected rather than read past its end.
    EXPECT_FALSE(ed25519_verify(pair.public_key(), {}, std::span(sig).first(63)));
}

TEST(Crc8, MatchesCatalogueCheckValue) {
    // Independent: the catalogued check value of CRC-8/NRSC-5 over "123456789".
    EXPECT_EQ(crc8(base64::as_bytes("123456789")), 0xF7);
    // The result for empty input.
    EXPECT_EQ(crc8({}), 0xFF);
}

// Independent vector: 31 random bytes 0x00..0x1e; CRC, public key, key id and token
// computed with Python (bitwise CRC, cryptography's Ed25519, hashlib.sha512, base64):
//   raw = b"\x01" + bytes(range(31)) + bytes([crc8(bytes(range(31)))])
//   pub = Ed25519PrivateKey.from_private_bytes(raw[1:]).public_key() (raw)
//   kid = b64encode(b"\x01" + xor of the eight 8-byte blocks of sha512(pub))
struct {
    // 44 standard Base64 characters with no padding, that is 33 bytes as built by the Python lines
    // above.
    std::string_view access_key = "AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A";
    std::string_view public_key_hex = "98ae65c4b44424553b5a967ce8fcff08e3957ee59c38dcc3499990b9b063902a";
    std::string_view public_key_text = "mK5lxLREJFU7WpZ86Pz_COOVfuWcONzDSZmQubBjkCo";
    // 12 characters, that is 9 bytes: the 0x01 byte plus the 8-byte xor of the SHA-512 blocks.
    std::string_view key_id = "AT+CK2av2JjL";
    std::string_view payload = R"({"uid":"alice","rid":"lobby"})";
    std::string_view token =
        "eyJhbGciOiJFZERTQSIsImtpZCI6IkFUK0NLMmF2MkpqTCJ9.eyJ1aWQiOiJhbGljZSIsInJpZCI6ImxvYmJ5In0."
        "jLs6XpCjdAyaVByTcRhZy2tAnbXf3Adq-fcG2Ae-iiDo-nnKVx61Sf9qQB6Hus75GWjqIIIJaXy-lWF8_EDUCA";
} const kAccessKeyVector;

// Ed25519 signing is deterministic, so signing the payload with the parsed key must reproduce the
// independent token exactly. key_id and public_key_text are checked apart from the values parse
// stores.
TEST(AccessKey, MatchesIndependentVector) {
    const auto& v = kAccessKeyVector;
    auto key = AccessKey::parse(v.access_key);
    ASSERT_TRUE(key) << key.error().to_string();
    const PublicKey& pub = key->signing_key.key_pair.public_key();
    EXPECT_EQ(std::vector<uint8_t>(pub.begin(), pub.end()), from_hex(v.public_key_hex));
    EXPECT_EQ(key->key_id, v.key_id);
    EXPECT_EQ(key_id(pub), v.key_id);
    EXPECT_EQ(public_key_text(pub), v.public_key_text);
    EXPECT_EQ(key->signing_key.algorithm, Algorithm::EdDSA);
    EXPECT_EQ(Token::sign(key->key_id, key->signing_key, base64::as_bytes(v.payload)), v.token);
}

// Format covers text that decodes but has the wrong byte count (32, 36 or 30 bytes), the wrong
// version byte or the wrong check byte. Base64 covers text that is not canonical standard Base64.
// The first two cases both end in '=': the first decodes cleanly to 32 bytes, while the second
// keeps non-zero unused bits.
TEST(AccessKey, RejectsMalformedText) {
    const std::string good(kAccessKeyVector.access_key);
    // Version 0x02 and a wrong check byte, each otherwise well-formed (Python base64).
    const std::string version2 = "AgABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5A";
    const std::string bad_check = "AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR5B";
    const struct {
        std::string text;
        Kind kind;
    } cases[] = {
        {"AQABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4=", Kind::Format},  // 43 + "=": 32 bytes
        {good.substr(0, 43) + "=", Kind::Base64},      // same length, non-zero trailing bits
        {good + "AAAA", Kind::Format},                 // 36 bytes
        {good.substr(0, 40), Kind::Format},            // 30 bytes
        {"", Kind::Format},
        {version2, Kind::Format},
        {bad_check, Kind::Format},
        {" " + good, Kind::Base64},
        {good + "\n", Kind::Base64},
        {good + " ", Kind::Base64},
        {good.substr(0, 20) + "-" + good.substr(21), Kind::Base64},  // URL-safe symbol
        {good.substr(0, 43), Kind::Base64},            // unpadded
    };
    for (const auto& c : cases) {
        auto r = AccessKey::parse(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind, c.kind) << c.text;
    }
}

// Each of the 44 positions is replaced by every other character in the list, including padding and
// symbols from the other alphabet. Every result must fail, either while decoding or on the
// version, length or check byte.
TEST(AccessKey, AnySingleCharacterChangeIsRejected) {
    const std::string good(kAccessKeyVector.access_key);
    const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=-_ .";
    for (size_t i = 0; i < good.size(); ++i) {
        for (char c : alphabet) {
            if (c == good[i]) continue;
            std::string changed = good;
            changed[i] = c;
            auto r = AccessKey::parse(changed);
            ASSERT_FALSE(r) << "position " << i << " -> " << c;
            EXPECT_TRUE(r.error().kind == Kind::Base64 || r.error().kind == Kind::Format);
        }
    }
}

// Two keys from one process must differ. Each must parse, be 44 characters with version byte 0x01,
// and get a 12-character key id.
TEST(AccessKey, CreateMakesFreshParseableKeys) {
    const std::string a = AccessKey::create();
    const std::string b = AccessKey::create();
    EXPECT_EQ(a.size(), 44u);
    EXPECT_NE(a, b);
    for (const std::string& text : {a, b}) {
        auto key = AccessKey::parse(text);
        ASSERT_TRUE(key) << key.error().to_string();
        EXPECT_EQ(key->key_id.size(), 12u);
        auto raw = base64::decode_standard(text);
        ASSERT_TRUE(raw);
        EXPECT_EQ((*raw)[0], 0x01);
    }
}

// ---------------------------------------------------------------------------
// Signature verification

struct Signer {
    // Dereferences without a check; AccessKey.MatchesIndependentVector shows that this text
    // parses.
    AccessKey key = *AccessKey::parse(kAccessKeyVector.access_key);
    // Maps the key's own id to its verifying key, the lookup that signature verification uses.
    KeySet keys{{key.key_id, key.signing_key.verifying_key()}};

    std::string sign(std::string_view payload) const {
        return Token::sign(key.key_id, key.signing_key, base64::as_bytes(payload));
    }
};

// The same token must pass both signature-only and signature-plus-claims verification. The second
// needs kNow, because the token has no times that could fail.
TEST(TokenSignature, SignedTokenVerifies) {
    const Signer s;
    const std::string token = s.sign(kMinimalClaims);
    auto r = Token::parse(token, Verify::signature(s.keys, false));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->kid, s.key.key_id);
    EXPECT_EQ(r->text, token);
    EXPECT_EQ(r->claims.rid, OneOrMany<std::string>::one("r"));
    auto both = Token::parse(token, Verify::signature_and_claims(Audience::Sfu, false, {}, s.keys), kNow);
    EXPECT_TRUE(both);
}

TEST(TokenSignature, Failures) {
    const Signer s;
    const std::string token = s.sign(kMinimalClaims);
    // Splits the token at its last dot into the signed text and the signature, and the signed text
    // at its first dot to get the header.
    const size_t last = token.rfind('.');
    const std::string signing_input = token.substr(0, last);
    const std::string signature = token.substr(last + 1);
    const std::string other_claims = b64u(R"({"uid":"v","rid":"r"})");
    const std::string header = signing_input.substr(0, signing_input.find('.'));

    // Another key under the same key id.
    KeySet wrong_key = s.keys;
    // Same key id, different public key: the lookup succeeds, but the signature does not verify.
    wrong_key.begin()->second.public_key = AccessKey::parse(AccessKey::create())->signing_key.key_pair.public_key();
    KeySet none_key = s.keys;
    // A key stored with algorithm None counts as no key. Even with unsigned tokens allowed, the
    // EdDSA token gets UnknownKeyId.
    none_key.begin()->second.algorithm = Algorithm::None;
    const KeySet empty;

    std::string flipped = signature;
    // Any character other than the original changes the decoded signature.
    flipped[5] = flipped[5] == 'A' ? 'B' : 'A';
    const struct {
        std::string name;
        std::string token;
        const KeySet& keys;
        bool allow_unsigned;
        Kind kind;
    } cases[] = {
        {"claims swapped", header + "." + other_claims + "." + signature, s.keys, false, Kind::InvalidSignature},
        {"signature changed", signing_input + "." + flipped, s.keys, false, Kind::InvalidSignature},
        {"signature short", signing_input + "." + signature.substr(0, 84), s.keys, false, Kind::InvalidSignature},
        {"signature empty", signing_input + ".", s.keys, false, Kind::InvalidSignature},
        {"signature padded", token + "==", s.keys, false, Kind::Base64},
        {"wrong key", token, wrong_key, false, Kind::InvalidSignature},
        {"unknown key id", token, empty, true, Kind::UnknownKeyId},
        {"key of algorithm none", token, none_key, true, Kind::UnknownKeyId},
        {"no key id", make_token(R"({"alg":"EdDSA"})", kMinimalClaims, signature), s.keys, true, Kind::UnknownKeyId},
        {"unsigned refused", make_token(kNoneHeader, kMinimalClaims), s.keys, false, Kind::UnsupportedAlgorithm},
        // The signature part is decoded before the algorithm is looked at.
        {"unsigned, bad part", make_token(kNoneHeader, kMinimalClaims, "a+b"), s.keys, true, Kind::Base64},
        // The signature is checked before the claims are read.
        {"bad claims, bad signature", header + "." + b64u("{}") + "." + signature, s.keys, false,
         Kind::InvalidSignature},
    };
    // Each case must fail with the same kind under both signature-checking modes.
    for (const auto& c : cases) {
        for (const Verify& v :
             {Verify::signature(c.keys, c.allow_unsigned),
              Verify::signature_and_claims(Audience::Sfu, c.allow_unsigned, {}, c.keys)}) {
            auto r = Token::parse(c.token, v, kNow);
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().to_string();
        }
    }
}

// An alg "none" token passes with an empty KeySet once unsigned tokens are allowed, and it carries
// no kid.
TEST(TokenSignature, UnsignedAcceptedWhenAllowed) {
    const KeySet empty;
    auto r = Token::parse(make_token(kNoneHeader, kMinimalClaims), Verify::signature(empty, true));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_FALSE(r->kid);
}

// sign writes a fixed header with the key id and encodes the payload bytes exactly as given, even
// when they are not JSON or are reordered JSON with whitespace. Parsing then fails with Kind::Json
// only for payloads that are not valid claims.
TEST(TokenSign, HeaderPayloadAndSignatureParts) {
    const Signer s;
    const struct {
        std::string_view payload;
        bool claims_parse;
    } cases[] = {
        {"", false},
        {"not json at all", false},
        {"{ \"rid\" : \"r\",\n \"uid\": \"u\" }", true},  // whitespace and order kept
    };
    for (const auto& c : cases) {
        const std::string token = s.sign(c.payload);
        const size_t first = token.find('.');
        const size_t last = token.rfind('.');
        ASSERT_NE(first, last);
        auto header = base64::decode_url(token.substr(0, first));
        ASSERT_TRUE(header);
        EXPECT_EQ(std::string(header->begin(), header->end()),
                  R"({"alg":"EdDSA","kid":")" + s.key.key_id + R"("})");
        auto payload = base64::decode_url(token.substr(first + 1, last - first - 1));
        ASSERT_TRUE(payload);
        EXPECT_EQ(std::string(payload->begin(), payload->end()), c.payload);
        // 86 unpadded Base64 characters are the 64 bytes of an Ed25519 signature.
        EXPECT_EQ(token.size() - last - 1, 86u);
        auto r = Token::parse(token, Verify::signature(s.keys, false));
        EXPECT_EQ(bool(r), c.claims_parse) << c.payload;
        if (!r) {
            EXPECT_EQ(r.error().kind, Kind::Json);
        }
    }
    // With an empty payload the first dot is immediately followed by the second, giving
    // header..signature.
    EXPECT_EQ(s.sign("").find(".."), s.sign("").find('.'));  // empty middle part
}

// With no key id the header leaves out kid. With algorithm None the header says "none" and the
// signature part is empty, but the trailing dot stays.
TEST(TokenSign, WithoutKeyIdAndUnsigned) {
    const Signer s;
    const std::string no_kid = Token::sign(std::nullopt, s.key.signing_key, base64::as_bytes(kMinimalClaims));
    EXPECT_EQ(no_kid.substr(0, no_kid.find('.')), b64u(R"({"alg":"EdDSA"})"));
    SigningKey unsigned_key = s.key.signing_key;
    unsigned_key.algorithm = Algorithm::None;
    const std::string none = Token::sign("k", unsigned_key, base64::as_bytes(kMinimalClaims));
    EXPECT_EQ(none, b64u(R"({"alg":"none","kid":"k"})") + "." + b64u(kMinimalClaims) + ".");
}

}  // namespace
}  // namespace vorn

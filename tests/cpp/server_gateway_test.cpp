// The token gateway of vorn-server: the JSON-RPC exchange as a table of requests and
// answers, the same over HTTPS with the client's HTTP client, and the access key the
// server keeps in its state directory.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_lib/http_client.hpp"
#include "common/base64.hpp"
#include "common/quic/cert.hpp"
#include "common/token.hpp"
#include "server/gateway.hpp"
#include "server/state.hpp"

using namespace vorn;
using namespace vorn::server;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

// The body the client sends, byte for byte.
constexpr std::string_view kConnectBody = R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";

// Whole seconds since the Unix epoch, the unit used here for the exp and nbf claims.
int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Signs the compact JSON text of the claims as the token payload, under the key's id.
std::string sign(const AccessKey& key, const nlohmann::json& claims) {
    const std::string payload = claims.dump();
    return Token::sign(key.key_id, key.signing_key, base64::as_bytes(payload));
}

// The exp lies 600 s ahead, so these claims stay valid for the whole test. rid lists two rooms, so
// the room token must carry the many form.
nlohmann::json client_claims() { return {{"uid", "alice"}, {"rid", {"lobby", "hall"}}, {"exp", unix_now() + 600}}; }

// Each fixture makes a fresh key and gives that same key to the gateway as its signing key, so
// client tokens signed with it are accepted, and room tokens can be checked against it.
struct Fixture {
    Fixture() {
        key = std::make_shared<const AccessKey>(AccessKey::parse(AccessKey::create()).value());
        config.signing_key = key;
        config.room_server_address = "127.0.0.1:4433";
        config.room_token_lifetime = 300s;
    }
    std::shared_ptr<const AccessKey> key;
    GatewayConfig config;
};

// The room token of a result, checked against `key`; nothing for an error answer.
std::optional<Token> room_token(const std::string& body, const AccessKey& key) {
    // Parsing with exceptions off yields a discarded value on bad input, which the is_object check
    // then rejects. Verification demands the room server audience, so a token lacking that
    // audience yields nothing.
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("result")) return std::nullopt;
    const std::string text = j["result"]["token"].get<std::string>();
    KeySet keys{{key.key_id, key.signing_key.verifying_key()}};
    auto token = Token::parse(text, Verify::signature_and_claims(Audience::Sfu, false, {}, keys));
    if (!token) return std::nullopt;
    return *token;
}

// The placeholder strings make a failed find assertion show which part of the answer was missing.
std::string error_message(const std::string& body) {
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (!j.is_object() || !j.contains("error") || !j["error"].is_object()) return "<no error>";
    return j["error"].value("message", "<no message>");
}

}  // namespace

// A Connect with a valid client token returns a room token for the room server. It keeps the uid
// and the rooms, takes its address from the config, and lasts room_token_lifetime: exp − tsp = 300
// s.
TEST(Gateway, ConnectExchangesAClientTokenForARoomToken) {
    Fixture f;
    const std::string token = sign(*f.key, client_claims());
    const auto r = answer_gateway_request(f.config, {"POST", "/", "Bearer " + token, std::string(kConnectBody)});
    EXPECT_EQ(r.status, 200);
    auto j = nlohmann::json::parse(r.body);
    EXPECT_EQ(j["jsonrpc"], "2.0");
    EXPECT_EQ(j["id"], 1);
    auto room = room_token(r.body, *f.key);
    ASSERT_TRUE(room) << r.body;
    const Claims& c = room->claims;
    EXPECT_EQ(c.uid, "alice");
    EXPECT_EQ(c.rid, OneOrMany<std::string>::many({"lobby", "hall"}));
    EXPECT_EQ(c.aud, OneOrMany<Audience>::one(Audience::Sfu));
    // Without a customer in the client token, the key id stands for it.
    EXPECT_EQ(c.cid, f.key->key_id);
    EXPECT_EQ(c.adr, "127.0.0.1:4433");
    ASSERT_TRUE(c.uri());
    EXPECT_EQ(c.uri()->to_string(), "https://127.0.0.1:4433");
    ASSERT_TRUE(c.exp && c.tsp);
    EXPECT_EQ(*c.exp - *c.tsp, 300s);
    EXPECT_EQ(room->kid, f.key->key_id);
    // The client would not take it for the token it sent.
    auto sent = Token::parse(token, Verify::nothing());
    ASSERT_TRUE(sent);
    // is_similar being false means the room token cannot be mistaken for the client token that was
    // exchanged for it.
    EXPECT_FALSE(c.is_similar(sent->claims));

    // A customer, tags and a gateway audience of the client token carry over or are
    // replaced as they should.
    auto claims = client_claims();
    claims["cid"] = "acme";
    claims["aud"] = {"gateway"};
    claims["tgs"] = {"t"};
    // The lowercase "bearer" is accepted as well. The customer and tags carry over, while the
    // gateway audience is replaced by the room server audience alone.
    const auto second =
        answer_gateway_request(f.config, {"POST", "/", "bearer " + sign(*f.key, claims), std::string(kConnectBody)});
    auto room2 = room_token(second.body, *f.key);
    ASSERT_TRUE(room2) << second.body;
    EXPECT_EQ(room2->claims.cid, "acme");
    EXPECT_EQ(room2->claims.tgs, std::vector<std::string>{"t"});
    EXPECT_TRUE(room2->claims.is_in_audience(Audience::Sfu, false));
    EXPECT_FALSE(room2->claims.is_in_audience(Audience::Gateway, false));
}

// Token and RPC method refusals still answer with HTTP 200 carrying a JSON-RPC error. Bodies that
// are not JSON or not JSON-RPC 2.0 get 400, GET gets 405, and another path gets 404.
TEST(Gateway, EveryRefusalIsAJsonRpcErrorWithAMessage) {
    Fixture f;
    const auto other = AccessKey::parse(AccessKey::create()).value();
    const std::string good = "Bearer " + sign(*f.key, client_claims());
    const auto with = [&](auto edit) {
        auto c = client_claims();
        edit(c);
        return "Bearer " + sign(*f.key, c);
    };
    const std::string body(kConnectBody);
    struct Case {
        std::string name;
        GatewayRequest request;
        int status;
        std::string message;  // a part of the error message
    };
    const std::vector<Case> cases = {
        {"no authorization", {"POST", "/", std::nullopt, body}, 200, "missing Authorization header"},
        {"basic authorization", {"POST", "/", "Basic YWxpY2U6eA==", body}, 200, "expected a Bearer token"},
        {"unknown key", {"POST", "/", "Bearer " + sign(other, client_claims()), body}, 200,
         "token with unknown key id"},
        {"garbage token", {"POST", "/", "Bearer abc", body}, 200, "token is not formatted correctly"},
        {"expired", {"POST", "/", with([](auto& c) { c["exp"] = unix_now() - 60; }), body}, 200,
         "token has expired"},
        {"not yet valid", {"POST", "/", with([](auto& c) { c["nbf"] = unix_now() + 600; }), body}, 200,
         "token is not yet valid"},
        {"room server audience", {"POST", "/", with([](auto& c) { c["aud"] = "sfu"; }), body}, 200,
         "token has invalid audience"},
        {"other method", {"POST", "/", good, R"({"jsonrpc":"2.0","id":1,"method":"Join"})"}, 200,
         "method not found: Join"},
        {"other protocol",
         {"POST", "/", good, R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"tcp"}})"}, 200,
         "the only protocol served is \"quic\""},
        {"not JSON", {"POST", "/", good, "Connect"}, 400, "parse error"},
        {"not JSON-RPC 2.0", {"POST", "/", good, R"({"id":1,"method":"Connect"})"}, 400, "\"jsonrpc\" must be"},
        {"GET", {"GET", "/", good, ""}, 405, "method not allowed"},
        {"other path", {"POST", "/connect", good, body}, 404, "not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = answer_gateway_request(f.config, c.request);
        EXPECT_EQ(r.status, c.status);
        const std::string message = error_message(r.body);
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
        EXPECT_FALSE(room_token(r.body, *f.key));
        // substr(7) skips the seven-character scheme prefix, "Bearer " for tokens, and checks that
        // no answer echoes the credential back.
        if (c.request.authorization) EXPECT_EQ(r.body.find(c.request.authorization->substr(7)), std::string::npos);
    }
    // The same request with a good token passes: the table's refusals are its own.
    const auto ok = answer_gateway_request(f.config, {"POST", "/?x=1", good, body});
    EXPECT_TRUE(room_token(ok.body, *f.key)) << ok.body;
}

TEST(Gateway, AnswersOverHttpsToTheClientsHttpClient) {
    // The process id keeps parallel test runs from sharing a directory. SSL_CERT_FILE names the
    // generated CA, so a client that loads OpenSSL's default trust file accepts the gateway's
    // certificate.
    const auto dir = fs::temp_directory_path() / ("vorn_gateway_test_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    auto pem = quic::write_default_certificates(dir.string());
    ASSERT_TRUE(pem) << pem.error().to_string();
    ::setenv("SSL_CERT_FILE", pem->ca_file.c_str(), 1);

    Fixture f;
    asio::io_context io;
    // The work guard keeps io.run() going on the runner thread until it is reset. Port 0 takes any
    // free port, which local_endpoint() then reports.
    auto work = asio::make_work_guard(io);
    auto gateway = GatewayServer::start(io.get_executor(), {asio::ip::make_address("127.0.0.1"), 0}, pem->cert_file,
                                        pem->key_file, f.config);
    ASSERT_TRUE(gateway) << gateway.error().to_string();
    std::thread runner([&] { io.run(); });
    const std::string url = "https://localhost:" + std::to_string((*gateway)->local_endpoint().port()) + "/";

    HttpClient client(HttpOptions{}, "vorn-test/1");
    const auto good = client.post_json(url, std::string(kConnectBody), sign(*f.key, client_claims()), 10000);
    ASSERT_TRUE(good) << good.error().to_string();
    EXPECT_EQ(good->status, 200);
    auto room = room_token(good->body, *f.key);
    EXPECT_TRUE(room) << good->body;

    const auto refused = client.post_json(url, std::string(kConnectBody), "not-a-token", 10000);
    ASSERT_TRUE(refused) << refused.error().to_string();
    // Token refusals are prefixed with "unauthorized: " ahead of the parser's reason.
    EXPECT_EQ(error_message(refused->body), "unauthorized: token is not formatted correctly");

    // The 404 comes back even though "x.y.z" is not a valid token, so the path is rejected before
    // the token is looked at.
    const auto wrong_path = client.post_json(url + "other", std::string(kConnectBody), "x.y.z", 10000);
    ASSERT_TRUE(wrong_path) << wrong_path.error().to_string();
    EXPECT_EQ(wrong_path->status, 404);
    EXPECT_NE(error_message(wrong_path->body).find("not found"), std::string::npos);

    // close() is posted so that it runs on the io thread that serves the gateway. Resetting the
    // guard then lets run() return once pending work ends, and join waits for that.
    asio::post(io, [&] { (*gateway)->close(); });
    work.reset();
    runner.join();
    ::unsetenv("SSL_CERT_FILE");
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// ---------------------------------------------------------------------------
// The access key

TEST(ServerAccessKey, IsCreatedOnceOwnerOnlyOrTakenFromTheFileOrTheEnvironment) {
    // Clearing the directory first removes leftovers from an earlier run with the same process id,
    // so the first load must create the key.
    const auto dir = fs::temp_directory_path() / ("vorn_access_key_test_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    const auto state = [&]() -> Result<std::string, StateError> { return (dir / "state").string(); };

    // With no file and no environment value, a key is created in state/access-key with owner-only
    // mode 0600, and created is reported true.
    auto first = load_access_key(std::nullopt, nullptr, state);
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->created);
    ASSERT_TRUE(first->file);
    EXPECT_EQ(*first->file, (dir / "state" / "access-key").string());
    struct stat st{};
    ASSERT_EQ(::stat(first->file->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file holds the key text as VornTokenGenerator takes it (after strip()).
    std::ifstream in(*first->file);
    std::string text;
    std::getline(in, text);
    auto parsed = AccessKey::parse(text);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->key_id, first->key->key_id);

    // A second load reads the existing file instead of creating a new key, so the key id stays the
    // same.
    auto again = load_access_key(std::nullopt, nullptr, state);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->created);
    EXPECT_EQ(again->key->key_id, first->key->key_id);

    const std::string other = AccessKey::create();
    const auto other_id = AccessKey::parse(other).value().key_id;
    // An environment value is used directly, and no file is reported.
    auto from_env = load_access_key(std::nullopt, other.c_str(), state);
    ASSERT_TRUE(from_env);
    EXPECT_EQ(from_env->key->key_id, other_id);
    EXPECT_FALSE(from_env->file);

    const auto given = dir / "given-key";
    std::ofstream(given) << "  " << other << "\n";
    // A named file wins over the environment value passed beside it, and the leading spaces and
    // trailing newline are stripped before parsing.
    auto from_file = load_access_key(given.string(), first->file->c_str(), state);
    ASSERT_TRUE(from_file);
    EXPECT_EQ(from_file->key->key_id, other_id);

    // A damaged key is refused without being quoted.
    std::string damaged = other;
    // Swapping character 5 between 'A' and 'B' always changes it. Both the file and the
    // environment paths must then refuse with "invalid access key" without echoing the key text.
    damaged[5] = damaged[5] == 'A' ? 'B' : 'A';
    std::ofstream(given, std::ios::trunc) << damaged;
    for (auto r :
         {load_access_key(given.string(), nullptr, state), load_access_key(std::nullopt, damaged.c_str(), state)}) {
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().to_string().find("invalid access key"), std::string::npos);
        EXPECT_EQ(r.error().to_string().find(damaged), std::string::npos);
    }
    fs::remove_all(dir);
}

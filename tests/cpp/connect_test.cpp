// Connect manager: routing by token claims, the gateway exchange and its answers, the
// three counters and the messages of every failure. A fake connector stands in for the
// pool and the gateway; time limits are shortened.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <deque>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client_lib/connect.hpp"
#include "client_lib/connection_pool/pool.hpp"
#include "client_lib/room/room.hpp"
#include "common/base64.hpp"
#include "common/token.hpp"
#include "gateway_stub.hpp"
#include "log_capture.hpp"
#include "net_support.hpp"

using namespace vorn;
using namespace std::chrono_literals;

namespace {

// The key is created once per process, so every token in these tests is signed with the same key
// and differs only in its claims.
std::string token_with(const std::string& claims_json) {
    static const AccessKey key = *AccessKey::parse(AccessKey::create());
    return Token::sign(key.key_id, key.signing_key, base64::as_bytes(claims_json));
}

// Routed straight to a room server.
const std::string kDirect = R"({"uid":"u","rid":"r","cid":"c","adr":"127.0.0.1:4433","aud":"sfu"})";
// Only for the gateway (no "aud").
const std::string kGatewayOnly = R"({"uid":"u","rid":"r","cid":"c","adr":"127.0.0.1:4433"})";

struct Hang {};  // open_session that never finishes
using OpenOutcome = std::variant<ConnectionPoolError, Hang>;
using TokenOutcome = Result<std::string, GatewayError>;

// Replays scripted outcomes from FIFO queues and records every call. open_session never succeeds:
// it returns a queued pool error or hangs, so each run of the manager ends in a failure.
class FakeConnector : public Connector {
public:
    // Returned as-is by pool_available. False stands for a pool that has gone away.
    bool available = true;
    // When this queue is empty, opens hang.
    std::deque<OpenOutcome> opens;
    // When this queue is empty, requests fail with a connection error.
    std::deque<TokenOutcome> tokens;
    std::vector<std::pair<std::string, HelloRoom>> opened;      // server URI, hello
    std::vector<std::pair<std::string, std::string>> requests;  // gateway, token

    bool pool_available() const override { return available; }
    asio::awaitable<Result<Session, ConnectionPoolError>> open_session(Uri uri, HelloRoom hello,
                                                                      quic::ConnectOptions) override {
        // The call is recorded before its outcome is chosen, so hanging attempts are counted too.
        opened.emplace_back(uri.text, std::move(hello));
        OpenOutcome o = opens.empty() ? OpenOutcome(Hang{}) : opens.front();
        if (!opens.empty()) opens.pop_front();
        if (std::holds_alternative<Hang>(o)) {
            // The one-hour wait outlasts every limit the tests set, so the manager's own timeout
            // decides the result. redirect_error keeps an interrupted wait from throwing.
            asio::steady_timer t(co_await asio::this_coro::executor, 1h);
            asio::error_code ec;
            co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            co_return err(ConnectionPoolError::closed());
        }
        co_return err(std::get<ConnectionPoolError>(o));
    }
    asio::awaitable<Result<std::string, GatewayError>> request_token(std::string gateway, std::string token) override {
        requests.emplace_back(gateway, token);
        // The front is copied before popping, because the copy is what gets returned.
        TokenOutcome t = tokens.empty() ? TokenOutcome(err(GatewayError::connection("no answer"))) : tokens.front();
        if (!tokens.empty()) tokens.pop_front();
        co_return t;
    }
};

class ConnectManagerTest : public ::testing::Test {
protected:
    // The hello carries an "__internal" object that enables invalid certificates, plus an ordinary
    // "keep" parameter, so tests can see which of the two survive into what is sent. The gateway
    // defaults to a test URL, and nullopt means the room has none.
    std::shared_ptr<Room> make_room(std::string token, std::optional<std::string> gateway = "https://gw.test/connect") {
        Room::Options o;
        o.hello.token = std::move(token);
        o.hello.parameters["__internal"] = {{"allow_invalid_certificates", true}};
        o.hello.parameters["keep"] = 1;
        o.gateway = std::move(gateway);
        // Rooms share the fixture's current connector, so assigning a new fake before make_room
        // points later rooms at it.
        o.connector = connector;
        return Room::create_idle(io.get_executor(), {}, std::move(o));
    }

    // Runs one attempt of `m` and returns its failure.
    ConnectFailure run_once(ConnectManager& m) {
        std::optional<ConnectFailure> failure;
        // The fake never opens a session, so success means the manager is wrong. The 10 s bound
        // stops a stuck attempt from hanging the suite.
        vorn::test::run(io, [&]() -> asio::awaitable<void> {
            auto r = co_await m.run();
            CO_ASSERT(!r, "an attempt succeeded");
            failure = r.error();
        }(), 10s);
        // The "(none)" placeholder makes a run that never finished fail the comparison visibly.
        return failure.value_or(ConnectFailure{"(none)", 0, 0});
    }

    asio::io_context io;
    std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
};

}  // namespace

// A token routes directly only when "aud" includes "sfu" (as a string or in an array) and both
// "cid" and "adr" are present. Anything else goes through the gateway.
TEST_F(ConnectManagerTest, RoutingByClaims) {
    auto room = make_room(token_with(kDirect));
    ConnectManager m(room, room->gateway());
    struct Case {
        const char* claims;
        bool direct;
    };
    const Case cases[] = {
        {R"({"uid":"u","rid":"r","cid":"c","adr":"h:1","aud":"sfu"})", true},
        {R"({"uid":"u","rid":"r","cid":"c","adr":"h:1","aud":["sfu","gateway"]})", true},
        {R"({"uid":"u","rid":"r","cid":"c","adr":"h:1"})", false},                    // no aud
        {R"({"uid":"u","rid":"r","cid":"c","adr":"h:1","aud":"gateway"})", false},    // not for sfu
        {R"({"uid":"u","rid":"r","adr":"h:1","aud":"sfu"})", false},                  // no cid
        {R"({"uid":"u","rid":"r","cid":"c","aud":"sfu"})", false},                    // no adr
    };
    for (const auto& c : cases) {
        // The claims are parsed straight from JSON bytes, with no signed token involved.
        auto claims = Claims::from_json(base64::as_bytes(c.claims));
        ASSERT_TRUE(claims) << c.claims;
        EXPECT_EQ(m.should_contact_sfu(*claims), c.direct) << c.claims;
    }
}

// Each row uses a fresh connector and manager, so the attempt count is always 1. The rejection
// count separates refusals (1) from connection trouble (0): a pool error of another kind, an
// unreachable gateway and a gateway echoing a similar token count as attempts without rejection.
TEST_F(ConnectManagerTest, FailuresTheirMessagesAndRejections) {
    // Same uid, rid, cid and adr as kGatewayOnly, differing only in "exp". A gateway answering
    // with it produces "received similar token".
    const std::string similar = token_with(R"({"uid":"u","rid":"r","cid":"c","adr":"127.0.0.1:4433","exp":99})");
    struct Case {
        const char* what;
        std::string token;
        std::optional<std::string> gateway;
        bool pool;
        std::vector<OpenOutcome> opens;
        std::vector<TokenOutcome> answers;
        std::string message;
        uint64_t rejections;
        size_t requests;  // gateway requests made
    };
    const std::vector<Case> cases{
        {"unparsable token", "garbage", "https://gw", true, {}, {}, "invalid initial token", 1, 0},
        {"pool gone", token_with(kDirect), std::nullopt, false, {}, {}, "closed", 1, 0},
        {"refused join", token_with(kDirect), std::nullopt, true,
         {ConnectionPoolError::open_room_rejected("room is full")}, {}, "open room was rejected: room is full", 1, 0},
        {"other pool error", token_with(kDirect), std::nullopt, true,
         {ConnectionPoolError{ConnectionPoolError::Kind::Connect, "handshake failed"}}, {}, "handshake failed", 0, 0},
        {"no gateway", token_with(kGatewayOnly), std::nullopt, true, {}, {}, "token got rejected", 1, 0},
        {"token not for the gateway", token_with(R"({"uid":"u","rid":"r","aud":"sfu"})"), "https://gw", true, {}, {},
         "token got rejected", 1, 0},
        {"gateway refuses", token_with(kGatewayOnly), "https://gw", true, {}, {err(GatewayError::rejected("M"))}, "M",
         1, 1},
        {"gateway unreachable", token_with(kGatewayOnly), "https://gw", true, {},
         {err(GatewayError::connection("Couldn't connect to server"))}, "Couldn't connect to server", 0, 1},
        {"gateway invalid json", token_with(kGatewayOnly), "https://gw", true, {},
         {err(GatewayError::json("eof"))}, "gateway returned invalid json; eof", 1, 1},
        {"gateway invalid answer", token_with(kGatewayOnly), "https://gw", true, {},
         {err(GatewayError::invalid_response())}, "response is not valid", 1, 1},
        {"gateway invalid token", token_with(kGatewayOnly), "https://gw", true, {}, {std::string("nonsense")},
         "gateway returned invalid token", 1, 1},
        {"gateway similar token", token_with(kGatewayOnly), "https://gw", true, {}, {similar},
         "received similar token", 0, 1},
    };
    for (const auto& c : cases) {
        connector = std::make_shared<FakeConnector>();
        connector->available = c.pool;
        connector->opens.assign(c.opens.begin(), c.opens.end());
        connector->tokens.assign(c.answers.begin(), c.answers.end());
        auto room = make_room(c.token, c.gateway);
        ConnectManager m(room, room->gateway());
        const ConnectFailure f = run_once(m);
        // ConnectFailure holds the message, the attempt count and the rejection count.
        EXPECT_EQ(f, (ConnectFailure{c.message, 1, c.rejections})) << c.what;
        EXPECT_EQ(connector->requests.size(), c.requests) << c.what;
        // This check only applies when the first scripted answer is a token rather than an error.
        if (!c.answers.empty() && c.answers.front()) {
            // A token the gateway delivered stays in the hello, also when the attempt failed.
            EXPECT_EQ(room->hello()->token, *c.answers.front()) << c.what;
        }
    }
}

TEST_F(ConnectManagerTest, GatewayTokenForAnotherServerIsTriedInTheSameRun) {
    const std::string initial = token_with(kGatewayOnly);
    const std::string issued = token_with(R"({"uid":"u","rid":"r","cid":"c","adr":"127.0.0.1:5000","aud":"sfu"})");
    connector->tokens.push_back(issued);
    connector->opens.push_back(ConnectionPoolError::open_room_rejected("nope"));
    auto room = make_room(initial);
    ConnectManager m(room, room->gateway());
    const ConnectFailure f = run_once(m);
    EXPECT_EQ(f, (ConnectFailure{"open room was rejected: nope", 1, 1}));
    ASSERT_EQ(connector->requests.size(), 1u);
    EXPECT_EQ(connector->requests[0], (std::pair<std::string, std::string>{"https://gw.test/connect", initial}));
    ASSERT_EQ(connector->opened.size(), 1u);
    EXPECT_EQ(connector->opened[0].first, "https://127.0.0.1:5000/");
    // The hello sent carries the new token, without the connection options.
    const HelloRoom& sent = connector->opened[0].second;
    EXPECT_EQ(sent.token, issued);
    EXPECT_EQ(sent.parameters.count("__internal"), 0u);
    EXPECT_EQ(sent.parameters.count("keep"), 1u);
    // Stripping "__internal" applies only to the hello that is sent; the room's stored hello keeps
    // it.
    EXPECT_EQ(room->hello()->parameters.count("__internal"), 1u);
    EXPECT_EQ(m.sfu_attempts(), 1u);
}

// A token for both audiences is first tried directly. Each hanging open hits the 20 ms limit and
// counts an attempt without rejection. After three such timeouts, the fourth run goes to the
// gateway, whose refusal becomes the failure message and the first rejection.
TEST_F(ConnectManagerTest, ThreeDirectTimeoutsThenTheGatewayRefreshesTheToken) {
    const std::string both = token_with(R"({"uid":"u","rid":"r","cid":"c","adr":"127.0.0.1:4433","aud":["sfu","gateway"]})");
    auto room = make_room(both);
    ConnectManager m(room, room->gateway());
    m.set_open_session_limit(20ms);
    for (uint64_t i = 1; i <= 3; ++i) EXPECT_EQ(run_once(m), (ConnectFailure{"connect timeout", i, 0}));
    EXPECT_TRUE(connector->requests.empty());
    connector->tokens.push_back(err(GatewayError::rejected("later")));
    EXPECT_EQ(run_once(m), (ConnectFailure{"later", 4, 1}));
    EXPECT_EQ(connector->requests.size(), 1u);

    // With "sfu" alone every attempt stays direct.
    auto direct = make_room(token_with(kDirect));
    ConnectManager d(direct, direct->gateway());
    d.set_open_session_limit(20ms);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(run_once(d).message, "connect timeout");
    EXPECT_EQ(connector->requests.size(), 1u);
    EXPECT_EQ(d.sfu_attempts(), 4u);
}

// Connection options come only from an "__internal" parameter that is an object. A missing value
// or a plain string gives none, and unmentioned flags default to false. The cleaned hello drops
// "__internal" and carries the user data given to the manager.
TEST_F(ConnectManagerTest, OptionsComeFromTheInternalParameter) {
    auto room = make_room(token_with(kDirect));
    ConnectManager m(room, room->gateway(), UserData::binary({1, 2}));
    ASSERT_TRUE(m.options());
    EXPECT_TRUE(m.options()->allow_invalid_certificates);
    EXPECT_FALSE(m.options()->allow_invalid_hostnames);
    const HelloRoom cleaned = m.get_cleaned_up_hello();
    EXPECT_EQ(cleaned.parameters.count("__internal"), 0u);
    EXPECT_EQ(cleaned.user_data, UserData::binary({1, 2}));

    HelloRoom h;
    EXPECT_FALSE(read_connect_options(h));
    h.parameters["__internal"] = "yes";
    EXPECT_FALSE(read_connect_options(h));
    h.parameters["__internal"] = {{"allow_invalid_hostnames", true}};
    ASSERT_TRUE(read_connect_options(h));
    EXPECT_TRUE(read_connect_options(h)->allow_invalid_hostnames);
}

// The gateway answers with a token that still lacks "aud", so the manager exchanges again using
// that new token instead of opening a session. The second answer ends the run, and the hello keeps
// the last token it received.
TEST_F(ConnectManagerTest, GatewayTokenForTheGatewayAgainIsExchangedWithTheNewToken) {
    const std::string initial = token_with(kGatewayOnly);
    const std::string again = token_with(R"({"uid":"u","rid":"r","cid":"c","adr":"127.0.0.1:6000"})");
    connector->tokens.push_back(again);
    connector->tokens.push_back(err(GatewayError::rejected("stop")));
    auto room = make_room(initial);
    ConnectManager m(room, room->gateway());
    EXPECT_EQ(run_once(m), (ConnectFailure{"stop", 1, 1}));
    ASSERT_EQ(connector->requests.size(), 2u);
    EXPECT_EQ(connector->requests[0].second, initial);
    EXPECT_EQ(connector->requests[1].second, again);
    EXPECT_TRUE(connector->opened.empty());
    EXPECT_EQ(room->hello()->token, again);
}

TEST_F(ConnectManagerTest, AttemptsLogWhereTheyGo) {
    vorn::test::LogCapture capture;
    // A queued pool error ends the direct attempt at once instead of hanging.
    connector->opens.push_back(ConnectionPoolError::closed());
    auto room = make_room(token_with(kDirect));
    ConnectManager m(room, room->gateway());
    (void)run_once(m);
    EXPECT_TRUE(capture.contains("connecting to sfu; attempt: 1"));
    // The room's "__internal" parameter allows invalid certificates.
    EXPECT_TRUE(capture.contains("TLS certificate validation disabled; ensure you trust the server certificate"));
    EXPECT_FALSE(capture.mentions("TLS hostname validation disabled"));

    // A token whose only audience is the gateway sends the next exchange back to the gateway.
    // After that the empty queue answers "no answer", which ends the run.
    connector->tokens.push_back(token_with(R"({"uid":"u","rid":"r","cid":"c","adr":"127.0.0.1:7000","aud":"gateway"})"));
    auto via_gateway = make_room(token_with(kGatewayOnly));
    ConnectManager g(via_gateway, via_gateway->gateway());
    (void)run_once(g);
    EXPECT_TRUE(capture.contains("connecting to gateway for authorization"));
    EXPECT_TRUE(capture.contains("received updated token from gateway for Some(\"127.0.0.1:7000\")"));
}

// Uses a real pool against a local HTTP stub that answers 200 with a token inside "result".
// Shutting the pool down must make the connector report it unavailable.
TEST(PoolConnector, GatewayRequestsRunOffTheRuntimeAndAnswerOnIt) {
    auto pool = ConnectionPool::create();
    ASSERT_TRUE(pool);
    asio::io_context io;
    vorn::test::GatewayStub stub(200, R"({"result":{"token":"from-gateway"}})");
    PoolConnector connector(*pool, quic::ConnectSettings{});
    EXPECT_TRUE(connector.pool_available());
    std::optional<Result<std::string, GatewayError>> answer;
    vorn::test::run(io, [&]() -> asio::awaitable<void> {
        answer.emplace(co_await connector.request_token(stub.url(), "t"));
    }(), 10s);
    ASSERT_TRUE(answer && *answer);
    EXPECT_EQ(**answer, "from-gateway");
    (*pool)->shutdown();
    EXPECT_FALSE(connector.pool_available());
}

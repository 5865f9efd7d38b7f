// Gateway exchange: the answer table, and the request as a local HTTP server sees it.
#include <gtest/gtest.h>

#include <string>

#include "client_lib/gateway.hpp"
#include "gateway_stub.hpp"
#include "log_capture.hpp"

using namespace vorn;
using vorn::test::GatewayStub;

// Each JSON document goes straight to parse_gateway_response with no HTTP around it. A case with a
// token expects success with that token, and its kind and text are not read; the others expect the
// given kind and display text. An error object with a string message wins even when a result is
// present. An error given as a bare string, a non-string message or token, a non-object result, an
// empty object or an array is InvalidResponse.
TEST(Gateway, ResponseTable) {
    using K = GatewayError::Kind;
    struct Case {
        const char* json;
        std::optional<std::string> token;
        K kind;
        const char* text;
    };
    const Case cases[] = {
        {R"({"result":{"token":"new"}})", "new", K::InvalidResponse, ""},
        {R"({"error":{"message":"M"}})", std::nullopt, K::Rejected, "M"},
        {R"({"error":{"message":"M"},"result":{"token":"new"}})", std::nullopt, K::Rejected, "M"},
        {R"({"error":"M","result":{"token":"new"}})", std::nullopt, K::InvalidResponse, "response is not valid"},
        {R"({"error":{"message":5}})", std::nullopt, K::InvalidResponse, "response is not valid"},
        {R"({"result":{"token":5}})", std::nullopt, K::InvalidResponse, "response is not valid"},
        {R"({"result":"x"})", std::nullopt, K::InvalidResponse, "response is not valid"},
        {R"({})", std::nullopt, K::InvalidResponse, "response is not valid"},
        {R"([1])", std::nullopt, K::InvalidResponse, "response is not valid"},
    };
    for (const auto& c : cases) {
        auto r = parse_gateway_response(nlohmann::json::parse(c.json));
        if (c.token) {
            ASSERT_TRUE(r) << c.json;
            EXPECT_EQ(*r, *c.token);
        } else {
            ASSERT_FALSE(r) << c.json;
            EXPECT_EQ(r.error().kind, c.kind) << c.json;
            EXPECT_EQ(r.error().to_string(), c.text) << c.json;
            // Both failure kinds met in this table, Rejected and InvalidResponse, count as
            // rejections.
            EXPECT_TRUE(r.error().is_rejection());
        }
    }
}

// In this table only the connection and client failures are not rejections, and only the JSON kind
// adds a fixed prefix to the text it carries.
TEST(Gateway, ErrorTextsAndRejections) {
    struct Case {
        GatewayError e;
        const char* text;
        bool rejection;
    };
    const Case cases[] = {
        {GatewayError::invalid_authorization_value(), "authorization contains invalid characters", true},
        {GatewayError::connection("Couldn't connect to server"), "Couldn't connect to server", false},
        {GatewayError::client("no client"), "no client", false},
        {GatewayError::json("bad"), "gateway returned invalid json; bad", true},
        {GatewayError::invalid_response(), "response is not valid", true},
        {GatewayError::rejected("go away"), "go away", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.e.to_string(), c.text);
        EXPECT_EQ(c.e.is_rejection(), c.rejection) << c.text;
    }
}

TEST(Gateway, PostsTheConnectCallWithTheBearerToken) {
    GatewayStub stub(200, R"({"jsonrpc":"2.0","id":1,"result":{"token":"room-token"}})");
    // The stub answers one connection, so a single request_token call is all this server can
    // serve.
    auto r = Gateway(stub.url()).request_token("my.token.x");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(*r, "room-token");
    const std::string& req = stub.request();
    // rfind with start position 0 can only match at the beginning, so comparing its result with 0
    // checks that the request begins with this request line.
    EXPECT_EQ(req.rfind("POST /connect HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(req.find("Authorization: Bearer my.token.x\r\n"), std::string::npos);
    EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
    EXPECT_EQ(kGatewayRequestBody.size(), 72u);
    // The body is compared as the request's tail, because the stub stops reading once the
    // announced Content-Length bytes after the headers have arrived.
    EXPECT_EQ(req.substr(req.size() - kGatewayRequestBody.size()), kGatewayRequestBody);
}

// The HTTP status does not decide the outcome: a 500 carrying an error object gives Rejected, and
// a 200 with cut-off JSON gives a Json error.
TEST(Gateway, AnswersAreReadWhateverTheStatus) {
    {
        GatewayStub stub(500, R"({"error":{"message":"room is closed"}})");
        auto r = Gateway(stub.url()).request_token("t");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), GatewayError::rejected("room is closed"));
    }
    {
        GatewayStub stub(200, R"({"result": )");
        auto r = Gateway(stub.url()).request_token("t");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, GatewayError::Kind::Json);
        EXPECT_EQ(r.error().to_string().rfind("gateway returned invalid json; ", 0), 0u);
    }
}

TEST(Gateway, InvalidAuthorizationIsRefusedBeforeSending) {
    // A tab and visible characters pass, while a line feed, DEL and NUL each fail. The
    // two-argument string constructor keeps the NUL, where a plain literal would end before it.
    EXPECT_TRUE(is_valid_authorization_value("a.b\tc~"));
    EXPECT_FALSE(is_valid_authorization_value("a\nb"));
    EXPECT_FALSE(is_valid_authorization_value(std::string("a\x7f", 2)));
    EXPECT_FALSE(is_valid_authorization_value(std::string("a\0", 2)));
    // No server listens on port 9 of loopback: a request would fail as Connection.
    auto r = Gateway("http://127.0.0.1:9/").request_token("line\nfeed");
    ASSERT_FALSE(r);
    // Getting this error instead of a connection error shows the value is checked before any
    // connection is tried.
    EXPECT_EQ(r.error(), GatewayError::invalid_authorization_value());
    auto unreachable = Gateway("http://127.0.0.1:9/").request_token("secret-token");
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind, GatewayError::Kind::Connection);
    // The connection error text must not carry the bearer token that was passed in.
    EXPECT_EQ(unreachable.error().to_string().find("secret-token"), std::string::npos);
}

// Checks both directions: neither the token handed in nor the token handed back may appear in
// captured output, while the Bearer line carries only a redacted marker.
TEST(Gateway, LogLinesNeverShowTheTokens) {
    vorn::test::LogCapture capture;
    GatewayStub stub(200, R"({"result":{"token":"issued-secret"}})");
    auto r = Gateway(stub.url()).request_token("given-secret");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_TRUE(capture.contains("requesting token from gateway at " + stub.url()));
    EXPECT_TRUE(capture.contains("sent request to gateway using Bearer <redacted>; "));
    EXPECT_TRUE(capture.contains("received response from gateway; "));
    EXPECT_TRUE(capture.contains("received token from gateway; "));
    EXPECT_FALSE(capture.mentions("given-secret"));
    EXPECT_FALSE(capture.mentions("issued-secret"));
}

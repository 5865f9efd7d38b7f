/*
 * Tests the HTTP client by posting JSON to a one-shot local server and checking both the reply and
 * the exact request text that server received. It also checks failures for an unreachable port and
 * an unsupported scheme, and the replacement of the process-wide instance. The shared instance is
 * handed out as a handle, so replacing it leaves earlier holders with the old client. Each POST
 * test builds its own HttpClient and does not depend on the global one.
 */
#include <gtest/gtest.h>

#include <string>

#include "client_lib/http_client.hpp"
#include "gateway_stub.hpp"

using namespace vorn;

namespace {

using OneShotServer = vorn::test::OneShotHttpServer;

}  // namespace

// initialize_http_client must succeed before http_client() returns a usable handle. A second call
// with allow_invalid_certificates turned on swaps in a new client, while `first` still points at
// the old one.
TEST(HttpClient, ProcessWideInstanceIsReplaced) {
    ASSERT_TRUE(initialize_http_client({}, "agent/1"));
    auto first = http_client();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->user_agent(), "agent/1");
    ASSERT_TRUE(initialize_http_client({std::nullopt, true, std::nullopt}, "agent/2"));
    auto second = http_client();
    EXPECT_EQ(second->user_agent(), "agent/2");
    EXPECT_EQ(first->user_agent(), "agent/1");  // holders of the old one keep it
    EXPECT_TRUE(second->options().allow_invalid_certificates.value_or(false));
}

TEST(HttpClient, PostsJsonWithBearerAndUserAgent) {
    const std::string body = R"({"result":{"token":"t"}})";
    // The canned reply gives an exact Content-Length, so the client knows where the body ends, and
    // Connection: close, since only one exchange takes place.
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    HttpClient client({}, "vorn-test/1.0");
    // The token argument is what must reappear as the Bearer header checked below.
    auto r = client.post_json("http://127.0.0.1:" + std::to_string(server.port()) + "/connect", R"({"a":1})",
                              "secret-token", 5000);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, body);
    const auto& req = server.request();
    // rfind starting at position 0 can only match at the start, so this proves the request line
    // comes first.
    EXPECT_EQ(req.rfind("POST /connect HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(req.find("Authorization: Bearer secret-token\r\n"), std::string::npos);
    EXPECT_NE(req.find("User-Agent: vorn-test/1.0\r\n"), std::string::npos);
    EXPECT_NE(req.find("Content-Type: application/json\r\n"), std::string::npos);
    // The JSON body must be the last 7 bytes of the request, so nothing trails it.
    EXPECT_EQ(req.substr(req.size() - 7), R"({"a":1})");
}

TEST(HttpClient, FailuresAreTextsWithoutTheToken) {
    // A port with nothing listening: bind, read the port, close.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The value-initialized address has port 0, so the kernel picks a free port and getsockname
    // reads it back; once the socket is closed nothing listens there.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    HttpClient client({}, "vorn-test/1.0");
    auto r = client.post_json("http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/", "{}", "secret-token",
                              2000);
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().to_string().empty());
    // The error text must not echo the bearer token that was passed in.
    EXPECT_EQ(r.error().to_string().find("secret-token"), std::string::npos);
    // A URL with the ftp scheme must fail as well.
    auto scheme = client.post_json("ftp://127.0.0.1/", "{}", "secret-token", 2000);
    EXPECT_FALSE(scheme);
}

/*
 * Checks that Uri::parse splits URL text into host, optional port and path and rejects malformed
 * text with a non-empty error. It also checks that build_path turns a parsed Uri, a version and an
 * id into a request path with a fixed query order, and refuses control characters.
 */
#include <gtest/gtest.h>

#include "common/uri.hpp"

using namespace vorn;

TEST(Uri, Parts) {
    struct Case {
        const char* text;
        const char* host;
        int port;  // -1: none
        const char* path;
    };
    // A missing path comes back as "/", the query is not part of path, and a bracketed IPv6 host
    // loses its brackets.
    const Case cases[] = {
        {"https://room.example.invalid", "room.example.invalid", -1, "/"},
        {"https://room.example.invalid:8443/a/b?x=1", "room.example.invalid", 8443, "/a/b"},
        {"https://127.0.0.1:4433/", "127.0.0.1", 4433, "/"},
        {"https://[::1]:4433/r", "::1", 4433, "/r"},
        {"http://gw.example.invalid:8080", "gw.example.invalid", 8080, "/"},
    };
    for (const auto& c : cases) {
        auto u = Uri::parse(c.text);
        ASSERT_TRUE(u) << c.text << ": " << u.error().to_string();
        EXPECT_EQ(u->host, c.host) << c.text;
        EXPECT_EQ(u->port ? int{*u->port} : -1, c.port) << c.text;
        EXPECT_EQ(u->path, c.path) << c.text;
    }
    // The rejected inputs are empty text, text with no scheme, a scheme with no host, and port
    // 99999, which is above the 16-bit maximum of 65535.
    for (const char* bad : {"", "no scheme here", "https://", "https://host:99999/"}) {
        auto u = Uri::parse(bad);
        EXPECT_FALSE(u) << bad;
        if (!u) EXPECT_FALSE(u.error().to_string().empty());
    }
}

TEST(BuildPath, QueryOrderAndOwnQueryDropped) {
    const std::string id = get_unique_id();
    EXPECT_EQ(id, get_unique_id());  // one per process
    EXPECT_EQ(id.size(), 36u);

    auto bare = build_path(*Uri::parse("https://room.example.invalid"), "2.1.0", id, true);
    ASSERT_TRUE(bare);
    // The boolean picks api-version v2 when true and v1 when false. In both cases the parameters
    // come in the order api-version, version, platform, uid.
    EXPECT_EQ(*bare, "/?api-version=v2&version=2.1.0&platform=x86_64-linux&uid=" + id);

    auto with_query = build_path(*Uri::parse("https://room.example.invalid/rooms/x?token=abc"), "2.1.0", "U", false);
    ASSERT_TRUE(with_query);
    // The Uri's own "token=abc" query is dropped, not merged with the built one.
    EXPECT_EQ(*with_query, "/rooms/x?api-version=v1&version=2.1.0&platform=x86_64-linux&uid=U");
}

TEST(BuildPath, ControlCharactersAreRefused) {
    Uri u = *Uri::parse("https://room.example.invalid/ok");
    u.path = "/bad\x01path";
    auto r = build_path(u, "2.1.0", "U", true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "'/bad\x01path' can not be encoded as path");
    // A tab is accepted, so not every character below 0x20 is refused; DEL (0x7f) in the version
    // string is refused.
    u.path = "/tab\tis fine";
    EXPECT_TRUE(build_path(u, "2.1.0", "U", true));
    auto del = build_path(*Uri::parse("https://h/x"), "2.1\x7f", "U", true);
    EXPECT_FALSE(del);
}

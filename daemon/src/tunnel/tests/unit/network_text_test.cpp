/*
 * Tests the pure text helpers used by the network set-up: taking the host out of a peer endpoint,
 * choosing the route family flag, splitting default routes, parsing route lookup output, building
 * resolver file text, and replacing invalid UTF-8. Every check feeds a string in and compares the
 * result, mostly through case tables with SCOPED_TRACE naming the case that failed.
 */
#include <gtest/gtest.h>

#include "daemon/src/tunnel/platform/network.hpp"

namespace qorb::daemon::tunnel::platform {
namespace {

TEST(NetworkText, EndpointHost) {
    struct Case {
        std::string endpoint;
        std::optional<std::string> host;  // nullopt: "Invalid endpoint format: <endpoint>"
    };
    // A bracketed IPv6 host is returned without its brackets; an unbracketed host needs a colon
    // after it, though the port may be empty; an unclosed bracket and an empty text are refused.
    const std::vector<Case> cases = {
        {"198.18.0.1:51820", "198.18.0.1"}, {"[fd00::1]:51820", "fd00::1"},
        {"[fd00::1]", "fd00::1"},  // the port is not examined
        {"198.18.0.1:", "198.18.0.1"},      {"198.18.0.1", std::nullopt},
        {"[fd00::1:51820", std::nullopt},   {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.endpoint);
        auto host = endpoint_host(c.endpoint);
        if (c.host) {
            ASSERT_TRUE(host.has_value());
            EXPECT_EQ(*host, *c.host);
        } else {
            ASSERT_FALSE(host.has_value());
            // The error text repeats the endpoint exactly as it was given.
            EXPECT_EQ(host.error().text(), "Invalid endpoint format: " + c.endpoint);
        }
    }
}

TEST(NetworkText, FamilyFlagAndDefaultRouteHalves) {
    // IPv4 texts get -inet and IPv6 texts -inet6, whether they are bare addresses or prefixes.
    EXPECT_EQ(family_flag("198.18.0.1"), "-inet");
    EXPECT_EQ(family_flag("10.0.0.0/8"), "-inet");
    EXPECT_EQ(family_flag("fd00::1"), "-inet6");
    EXPECT_EQ(family_flag("::/1"), "-inet6");

    using V = std::vector<std::string>;
    EXPECT_EQ(route_destinations("0.0.0.0/0"), (V{"0.0.0.0/1", "128.0.0.0/1"}));
    EXPECT_EQ(route_destinations("::/0"), (V{"::/1", "8000::/1"}));
    // Only the exact texts are split; anything else goes to `route` as written.
    EXPECT_EQ(route_destinations("0.0.0.0/00"), (V{"0.0.0.0/00"}));
    EXPECT_EQ(route_destinations("10.66.0.0/16"), (V{"10.66.0.0/16"}));
}

TEST(NetworkText, RouteInfoFromRouteGet) {
    struct Case {
        std::string name;
        std::string output;
        std::optional<RouteInfo> info;
    };
    // The gateway value keeps its colons while the interface value stops at the next one; the
    // first line for a key wins, and both keys are needed for a result.
    const std::vector<Case> cases = {
        {"macOS layout",
         "   route to: 198.19.0.2\ndestination: 198.19.0.2\n    gateway: 198.18.0.1\n"
         "  interface: en0\n      flags: <UP,GATEWAY,HOST,DONE,STATIC>\n",
         RouteInfo{"198.18.0.1", "en0"}},
        // An IPv6 gateway keeps every colon it has.
        {"IPv6 gateway", "    gateway: fe80::1%en0\n  interface: en0\n",
         RouteInfo{"fe80::1%en0", "en0"}},
        {"interface ends at the next colon", "gateway: 198.18.0.1\ninterface: en0 :1\n",
         RouteInfo{"198.18.0.1", "en0"}},
        {"first line wins", "gateway: 1.1.1.1\ngateway: 2.2.2.2\ninterface: a\ninterface: b",
         RouteInfo{"1.1.1.1", "a"}},
        {"no gateway (on-link)", "   route to: 198.18.0.1\n  interface: veth0\n", std::nullopt},
        {"no interface", "    gateway: 198.18.0.1\n", std::nullopt},
        {"key must start the line", "  my gateway: 1.2.3.4\n  interface: en0\n", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing optionals means the nullopt cases must yield no result at all, not an empty
        // RouteInfo.
        EXPECT_EQ(parse_route_info(c.output), c.info);
    }
}

TEST(NetworkText, ResolverFileContent) {
    // An empty server list gives an empty text, with no blank line in it.
    EXPECT_EQ(resolver_file_content({}), "");
    EXPECT_EQ(resolver_file_content({"10.66.0.1"}), "nameserver 10.66.0.1\n");
    // Written as configured, not re-formatted.
    EXPECT_EQ(resolver_file_content({"10.66.0.1", "FD00:0::1"}),
              "nameserver 10.66.0.1\nnameserver FD00:0::1\n");
}

TEST(NetworkText, LossyUtf8ReplacesInvalidSequences) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain text\n", "plain text\n"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two bad bytes
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
        {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated at the end
        {"\xE2\x82"
         "A",
         "\xEF\xBF\xBD"
         "A"},  // truncated before ASCII
    };
    // Valid two- and four-byte sequences pass through unchanged, while each rejected byte or
    // truncated sequence turns into its own replacement sequence.
    for (const auto& [in, want] : cases) EXPECT_EQ(lossy_utf8(in), want);
}

}  // namespace
}  // namespace qorb::daemon::tunnel::platform

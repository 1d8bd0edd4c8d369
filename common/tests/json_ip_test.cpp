// The strict JSON reader, address parsing and the public IPv4 table.
#include <gtest/gtest.h>

#include <algorithm>

#include "common/ip.hpp"
#include "common/json.hpp"
#include "common/routes.hpp"

namespace qorb::common {
namespace {

// Each row goes through the strict reader. An accepted text must equal what the plain Json::parse
// gives, so strict reading only adds refusals and never changes a value. A refused text must
// contain the row's fragment, and its message must not be the library's raw exception text.
TEST(StrictJson, RefusesRepeatedKeysAndTrailingText) {
    struct Row {
        std::string text;
        std::string error;  // empty: accepted; else a part of the error text
    };
    // Repeated keys are checked in every object, whether nested in an object or in an array. A
    // second top-level value and a trailing comma both count as trailing text. Empty input and the
    // byte 0xFF inside a string, which is not valid UTF-8, are parse errors.
    const std::vector<Row> table = {
        {R"({"a":1,"b":2})", ""},
        {R"(  [1, {"a": {"a": 1}}]  )", ""},
        {R"({"a":{"x":1},"b":{"x":2}})", ""},  // equal keys in different objects
        {R"({"a":1,"a":1})", "duplicate field `a`"},
        {R"({"o":{"k":1,"k":2}})", "duplicate field `k`"},
        {R"([{"k":1,"k":2}])", "duplicate field `k`"},
        {R"({"a":1} {"a":2})", "parse error"},
        {R"({"a":1},)", "parse error"},
        {"", "parse error"},
        {"{\"a\":\"\xff\"}", "parse error"},
        {"\xEF\xBB\xBF{}", "expected value"},  // a byte-order mark is not JSON
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        auto parsed = json::parse_strict(row.text);
        if (row.error.empty()) {
            ASSERT_TRUE(parsed.has_value()) << parsed.error();
            EXPECT_EQ(*parsed, json::Json::parse(row.text));
        } else {
            ASSERT_FALSE(parsed.has_value());
            EXPECT_NE(parsed.error().find(row.error), std::string::npos) << parsed.error();
            EXPECT_FALSE(parsed.error().starts_with("[json.exception")) << parsed.error();
        }
    }
}

// A record's own fields may be given once; keys it does not know are skipped however often
// they come, as are repeated keys nobody reads.
TEST(StrictJson, RepeatedKeysLeftToTheRecord) {
    struct Row {
        std::string text;
        std::string error;  // of opening the record {"a", "b"}; empty: opened, "a" read as 1
    };
    const std::vector<Row> table = {
        {R"({"a":1,"x":1,"x":{"y":[1,2]},"x":3})", ""},
        {R"({"a":1,"b":{"k":1,"k":2}})", ""},  // inside a value the record does not open
        {R"({"a":1,"a":1})", "duplicate field `a`"},
        {R"({"b":true,"a":1,"b":false,"b":0})", "duplicate field `b`"},
        {R"({"a":1,"x":1,"x":)", "parse error"},  // a repeated key's value must still be JSON
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        // In RepeatedKeys::LeaveToRecord mode the reader lets repeated keys through. Refusing them
        // moves to Record::open, which sees only the top-level fields it names.
        auto parsed = json::parse_strict(row.text, json::RepeatedKeys::LeaveToRecord);
        // Only the truncated row fails here; its error is matched as a fragment, and the record
        // step is skipped.
        if (!parsed) {
            EXPECT_NE(parsed.error().find(row.error), std::string::npos) << parsed.error();
            continue;
        }
        // Field "a" comes first in the name list, and get(0) reads it, so an opened record must
        // give 1 for it.
        auto record = json::Record::open(*parsed, "R", {"a", "b"}, 2);
        if (row.error.empty()) {
            ASSERT_TRUE(record.has_value()) << record.error();
            ASSERT_TRUE(record->get(0));
            EXPECT_EQ(*record->get(0), 1);
        } else {
            ASSERT_FALSE(record.has_value());
            // Record refusals are compared whole, unlike the fragment match used for reader
            // errors.
            EXPECT_EQ(record.error(), row.error);
        }
    }
}

// read_u16 and read_u32 range and type messages. 65536 is one past the u16 maximum but fits u32,
// while 4294967296 is 2^32 and too large for both. "-0" reads as zero, and 2.0 is refused as a
// floating point even though its value is whole.
TEST(StrictJson, NumbersInTypeErrors) {
    struct Row {
        std::string text;
        std::string u16, u32;
    };
    const std::vector<Row> table = {
        {"65535", "", ""},
        {"-0", "", ""},
        {"65536", "invalid value: integer `65536`, expected u16", ""},
        {"4294967296", "invalid value: integer `4294967296`, expected u16",
         "invalid value: integer `4294967296`, expected u32"},
        {"-3", "invalid value: integer `-3`, expected u16",
         "invalid value: integer `-3`, expected u32"},
        {"2.0", "invalid type: floating point `2.0`, expected u16",
         "invalid type: floating point `2.0`, expected u32"},
        {"[]", "invalid type: sequence, expected u16", "invalid type: sequence, expected u32"},
        {"{}", "invalid type: map, expected u16", "invalid type: map, expected u32"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.text);
        // Every text in this table is valid JSON, so the parse result is dereferenced without a
        // check.
        auto v = *json::parse_strict(row.text);
        auto a = json::read_u16(v);
        auto b = json::read_u32(v);
        // A success maps to the empty string, so one column can hold both outcomes.
        EXPECT_EQ(a ? "" : a.error(), row.u16);
        EXPECT_EQ(b ? "" : b.error(), row.u32);
    }
}

TEST(Addresses, ParseAndPrint) {
    struct Row {
        std::string text;
        bool ok;
        std::string printed;  // the canonical form when it differs from the text
    };
    // An IPv4 socket address needs a port of 0 to 65535 with no sign and no leading zero in an
    // octet. IPv6 must be bracketed and carry no zone. The last two rows are built with explicit
    // lengths so the NUL byte stays inside the text; read as a C string, they would show only a
    // valid prefix.
    const std::vector<Row> sockets = {
        {"1.2.3.4:51820", true, ""},
        {"[fd00::1]:51820", true, ""},
        {"[FD00:0::1]:0", true, "[fd00::1]:0"},
        {"[::ffff:198.18.0.1]:1", true, ""},
        {"1.2.3.4:65535", true, ""},
        {"1.2.3.4:65536", false, ""},
        {"1.2.3.4:", false, ""},
        {"1.2.3.4", false, ""},
        {"1.2.3.4:-1", false, ""},
        {"1.2.3.4:+1", false, ""},
        {"01.2.3.4:1", false, ""},
        {"1.2.3:1", false, ""},
        {"fd00::1:51820", false, ""},
        {"[fd00::1]", false, ""},
        {"[1.2.3.4]:1", false, ""},
        {"[fd00::1%eth0]:1", false, ""},
        {"host:1", false, ""},
        {" 1.2.3.4:1", false, ""},
        {std::string("1.2.3.4\0x:1", 11), false, ""},
        {std::string("[::1\0x]:1", 9), false, ""},
    };
    // Printing gives the canonical form, so uppercase and zero groups in IPv6 come back lowercase
    // and compressed.
    for (const auto& row : sockets) {
        SCOPED_TRACE(row.text);
        auto a = SocketAddr::parse(row.text);
        ASSERT_EQ(a.has_value(), row.ok);
        if (a)
            EXPECT_EQ(a->to_string(), row.printed.empty() ? row.text : row.printed);
        else
            EXPECT_EQ(a.error(), kInvalidSocketAddrText);
    }
    EXPECT_EQ(IpAddr::parse("x").error(), kInvalidIpText);
    // A NUL after an otherwise valid address makes the whole text invalid.
    EXPECT_FALSE(IpAddr::parse(std::string("1.2.3.4\0", 8)).has_value());
    EXPECT_FALSE(IpAddr::parse(std::string("fd00::1\0x", 9)).has_value());
    EXPECT_TRUE(IpAddr::parse("fd00::1")->is_v6());
    EXPECT_LT(*IpAddr::parse("1.2.3.4"), *IpAddr::parse("1.2.3.5"));
}

TEST(Addresses, Cidr) {
    auto c = Cidr::parse("10.66.0.2/24");
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->to_string(), "10.66.0.2/24");
    EXPECT_EQ(c->network().to_string(), "10.66.0.0");
    EXPECT_TRUE(c->contains(*IpAddr::parse("10.66.0.200")));
    EXPECT_FALSE(c->contains(*IpAddr::parse("10.66.1.1")));
    EXPECT_TRUE(Cidr::parse("::/0")->contains(*IpAddr::parse("fd00::1")));
    EXPECT_FALSE(Cidr::parse("::/0")->contains(*IpAddr::parse("1.1.1.1")));
    // Refused inputs: a prefix wider than the address (33 for IPv4, 129 for IPv6), a missing,
    // empty or non-numeric prefix, and a text that is not an address.
    for (auto bad : {"10.0.0.0/33", "fd00::/129", "10.0.0.0", "10.0.0.0/", "10.0.0.0/a", "x/8"})
        EXPECT_FALSE(Cidr::parse(bad).has_value()) << bad;
}

// The 32 ranges must be exactly 1.0.0.0–223.255.255.255 minus the three private blocks: no
// gap (public traffic would bypass the tunnel) and no overlap with the private blocks.
TEST(AllowLocalNetworkRoutes, CoverThePublicRangeExactly) {
    // The values are 64-bit so that 1 << (32 - prefix) stays defined for a /0, and last + 1 cannot
    // wrap.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> spans;  // [first, last]
    auto as_u32 = [](const IpAddr& ip) {
        auto o = ip.octets();
        return std::uint64_t{o[0]} << 24 | std::uint64_t{o[1]} << 16 | std::uint64_t{o[2]} << 8 |
               o[3];
    };
    for (auto text : ALLOW_LOCAL_NETWORK_ROUTES) {
        auto c = Cidr::parse(text);
        ASSERT_TRUE(c.has_value()) << text;
        // A route with host bits would start its span mid-block, so each entry must already be its
        // own network.
        ASSERT_EQ(c->network(), c->ip) << text << " has host bits";
        auto first = as_u32(c->ip);
        spans.emplace_back(first, first + (std::uint64_t{1} << (32 - c->prefix)) - 1);
    }
    for (auto text : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"}) {
        auto c = *Cidr::parse(text);
        auto first = as_u32(c.ip);
        spans.emplace_back(first, first + (std::uint64_t{1} << (32 - c.prefix)) - 1);
    }
    std::sort(spans.begin(), spans.end());
    std::uint64_t next = as_u32(*IpAddr::parse("1.0.0.0"));
    for (auto [first, last] : spans) {
        // first > next is a gap; first < next is an overlap with an earlier span.
        ASSERT_EQ(first, next) << "gap or overlap at " << first;
        next = last + 1;
    }
    EXPECT_EQ(next, as_u32(*IpAddr::parse("224.0.0.0")));
    EXPECT_EQ(ALLOW_LOCAL_NETWORK_ROUTES.front(), "1.0.0.0/8");
    EXPECT_EQ(ALLOW_LOCAL_NETWORK_ROUTES.back(), "208.0.0.0/4");
}

}  // namespace
}  // namespace qorb::common

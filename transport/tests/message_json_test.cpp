// JSON forms of VpnConfig and DnsFilters: the texts here are what the front-end and the state
// file see.
#include "transport/message_json.hpp"

#include <gtest/gtest.h>

#include "transport/tests/test_values.hpp"

namespace qorb::transport {
namespace {

// The exact text to_json writes for testing::sample_config, compared as a whole string, so key
// order and spacing matter.
const std::string kConfigJson =
    R"({"private_key":"cHJpdmF0ZQ==","public_key":"cHVibGlj","preshared_key":"",)"
    R"("endpoint":"198.18.0.1:51820","addresses":["10.66.0.2/32"],)"
    R"("allowed_ips":["0.0.0.0/0","::/0"],"dns":["10.66.0.1","fd00::1"],"mtu":1420,)"
    R"("keepalive":25})";

// kConfigJson with keys' values replaced (or a key dropped when its value is empty).
std::string config_with(std::initializer_list<std::pair<std::string, std::string>> edits) {
    // ordered_json keeps insertion order, so replaced keys stay where kConfigJson has them and new
    // keys go at the end.
    auto j = nlohmann::ordered_json::parse(kConfigJson);
    for (const auto& [key, value] : edits) {
        // An empty value means "drop the key"; to set a key to an empty string pass the JSON text
        // "" in quotes.
        if (value.empty())
            j.erase(key);
        else
            j[key] = nlohmann::ordered_json::parse(value);
    }
    return j.dump();
}
// Single-edit shorthand for the list form above.
std::string config_with(const std::string& key, const std::string& value) {
    return config_with({{key, value}});
}

// A reset keepalive is still written, as null, rather than left out.
TEST(VpnConfigJson, WritesEveryKeyInFieldOrder) {
    EXPECT_EQ(to_json(testing::sample_config()).dump(), kConfigJson);
    auto no_keepalive = testing::sample_config();
    no_keepalive.keepalive.reset();
    EXPECT_EQ(to_json(no_keepalive)["keepalive"].dump(), "null");
}

// Each row parses text with parse_vpn_config and expects either an equal VpnConfig or this exact
// error string.
TEST(VpnConfigJson, Reading) {
    auto sample = testing::sample_config();
    auto without_keepalive = sample;
    without_keepalive.keepalive.reset();
    auto v6 = sample;
    v6.endpoint = *SocketAddr::parse("[fd00::1]:51820");

    struct Row {
        std::string name;
        std::string json;
        std::variant<VpnConfig, std::string> expected;  // the value or the error text
    };
    // The same values as kConfigJson, given positionally as an array in field order.
    const std::string nine = R"(["cHJpdmF0ZQ==","cHVibGlj","","198.18.0.1:51820",["10.66.0.2/32"],)"
                             R"(["0.0.0.0/0","::/0"],["10.66.0.1","fd00::1"],1420,25])";
    // Cuts at the final comma to drop keepalive; unlike the object form, the array form does not
    // treat it as optional and fails on length.
    const std::string eight = nine.substr(0, nine.rfind(',')) + "]";
    // Missing or null keepalive gives an empty optional, while a missing mtu is an error; with
    // private_key missing and mtu wrong, the type error wins, so values are checked as read and
    // missing fields only after; a repeated dns is refused even though its first value was valid.
    const std::vector<Row> table = {
        {"full object", kConfigJson, sample},
        {"unknown keys ignored", config_with("extra", R"({"a":1})"), sample},
        {"keepalive missing", config_with("keepalive", ""), without_keepalive},
        {"keepalive null", config_with("keepalive", "null"), without_keepalive},
        {"IPv6 endpoint", config_with("endpoint", R"("[fd00::1]:51820")"), v6},
        {"nine values in order", nine, sample},
        {"mtu missing", config_with("mtu", ""), "missing field `mtu`"},
        {"private key missing", config_with("private_key", ""), "missing field `private_key`"},
        {"a wrong value is reported before a missing field",
         config_with({{"private_key", ""}, {"mtu", R"("x")"}}),
         "invalid type: string \"x\", expected u16"},
        {"dns given twice", kConfigJson.substr(0, kConfigJson.size() - 1) + R"(,"dns":[]})",
         "duplicate field `dns`"},
        {"eight values", eight, "invalid length 8, expected struct VpnConfig with 9 elements"},
        {"ten values", nine.substr(0, nine.size() - 1) + ",1]",
         "invalid length 10, expected struct VpnConfig with 9 elements"},
        {"a string", R"("x")", "invalid type: string \"x\", expected struct VpnConfig"},
        {"a number", "5", "invalid type: integer `5`, expected struct VpnConfig"},
        {"null", "null", "invalid type: null, expected struct VpnConfig"},
        {"mtu too large", config_with("mtu", "70000"),
         "invalid value: integer `70000`, expected u16"},
        {"mtu negative", config_with("mtu", "-1"), "invalid value: integer `-1`, expected u16"},
        {"mtu as text", config_with("mtu", R"("1420")"),
         "invalid type: string \"1420\", expected u16"},
        {"mtu fractional", config_with("mtu", "1.5"),
         "invalid type: floating point `1.5`, expected u16"},
        {"keepalive too large", config_with("keepalive", "65536"),
         "invalid value: integer `65536`, expected u16"},
        {"endpoint without port", config_with("endpoint", R"("198.18.0.1")"),
         "invalid socket address syntax"},
        {"endpoint as host name", config_with("endpoint", R"("vpn.example:51820")"),
         "invalid socket address syntax"},
        {"IPv6 endpoint without brackets", config_with("endpoint", R"("fd00::1:51820")"),
         "invalid socket address syntax"},
        {"endpoint as number", config_with("endpoint", "1"),
         "invalid type: integer `1`, expected socket address"},
        {"dns entry not an address", config_with("dns", R"(["10.66.0.1","x"])"),
         "invalid IP address syntax"},
        {"dns entry with a NUL inside", config_with("dns", R"(["10.66.0.1\u0000x"])"),
         "invalid IP address syntax"},
        {"addresses not a list", config_with("addresses", R"("10.66.0.2/32")"),
         "invalid type: string \"10.66.0.2/32\", expected a sequence"},
        {"public key not a string", config_with("public_key", "true"),
         "invalid type: boolean `true`, expected a string"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        auto got = parse_vpn_config(row.json);
        // get_if picks the branch: a VpnConfig expects success, a string expects that exact error.
        if (auto* value = std::get_if<VpnConfig>(&row.expected)) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *value);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::get<std::string>(row.expected));
        }
    }
}

// Text after the object must fail; only the "parse error" wording is checked, not the whole
// message.
TEST(VpnConfigJson, TrailingTextIsRefused) {
    auto got = parse_vpn_config(kConfigJson + " {}");
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().find("parse error"), std::string::npos) << got.error();
}

// An IPv6 endpoint is written bracketed with its port, and reading that text back gives an equal
// config.
TEST(VpnConfigJson, IPv6EndpointRoundTripsInBrackets) {
    auto config = testing::sample_config();
    config.endpoint = *SocketAddr::parse("[2001:db8::7]:443");
    auto text = to_json(config).dump();
    EXPECT_NE(text.find(R"("endpoint":"[2001:db8::7]:443")"), std::string::npos) << text;
    EXPECT_EQ(parse_vpn_config(text), config);
}

TEST(DnsFiltersJson, ReadingAndWriting) {
    // Arguments map in order to ads, trackers, malware, adult, gambling and social, the key order
    // of the output.
    EXPECT_EQ(to_json(DnsFilters{true, false, true, false, false, true}).dump(),
              R"({"ads":true,"trackers":false,"malware":true,"adult":false,"gambling":false,)"
              R"("social":true})");
    struct Row {
        std::string json;
        std::variant<DnsFilters, std::string> expected;
    };
    // An object may omit keys, which then equal DnsFilters{}, and may carry unknown keys; an array
    // may hold up to six values, a shorter one leaving the rest as in DnsFilters{}; seven values,
    // a repeated key, or a non-boolean value are refused.
    const std::vector<Row> table = {
        {"{}", DnsFilters{}},
        {R"({"ads":true,"social":true,"other":3})",
         DnsFilters{true, false, false, false, false, true}},
        {"[]", DnsFilters{}},
        {"[true,false,true]", DnsFilters{true, false, true}},
        {"[true,true,true,true,true,true]", DnsFilters{true, true, true, true, true, true}},
        {"[true,true,true,true,true,true,true]",
         "invalid length 7, expected struct DnsFilters with 6 elements"},
        {R"({"ads":true,"ads":false})", "duplicate field `ads`"},
        {R"({"ads":1})", "invalid type: integer `1`, expected a boolean"},
        {R"({"ads":null})", "invalid type: null, expected a boolean"},
        {R"("ads")", "invalid type: string \"ads\", expected struct DnsFilters"},
        {"true", "invalid type: boolean `true`, expected struct DnsFilters"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.json);
        auto got = parse_dns_filters(row.json);
        // As in the table above, the alternative held picks success or the exact error text.
        if (auto* value = std::get_if<DnsFilters>(&row.expected)) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *value);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error(), std::get<std::string>(row.expected));
        }
    }
}

}  // namespace
}  // namespace qorb::transport

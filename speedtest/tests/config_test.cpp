/*
 * Tests parse_config, which reads a speed-test configuration given either as a JSON object or as a
 * positional JSON array and returns the config or an error string. Each field must appear exactly
 * once, so both missing and repeated keys are refused. Integers must fit a u32. The error texts
 * are compared word for word, so any change to their wording breaks these cases.
 */
#include "speedtest/config.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace qorb::speedtest {
namespace {

// Four provider forms that must all give the same kind of Provider: a full object, an explicit
// null upload_url, an absent upload_url alongside an unknown key "extra" that is ignored, and a
// four-element positional array.
constexpr const char* kProviders =
    R"([{"name":"A","ping_url":"http://a/p","download_url":"http://a/d","upload_url":"http://a/u"},)"
    R"( {"name":"B","ping_url":"http://b/p","download_url":"http://b/d","upload_url":null},)"
    R"( {"name":"C","ping_url":"http://c/p","download_url":"http://c/d","extra":1},)"
    R"( ["D","http://d/p","http://d/d","http://d/u"]])";

// stream_count is pasted in unquoted, so callers can pass invalid JSON numbers or strings. extra
// is appended after the last field and must start with a comma, which lets it add unknown or
// duplicate keys. The doubled braces are fmt escapes for literal braces.
std::string config_text(std::string_view stream_count = "6", std::string_view extra = "") {
    return fmt::format(
        R"({{"providers":{},"ping_count":3,"connect_timeout_ms":5000,"test_duration_secs":10,)"
        R"("warmup_secs":2,"stream_count":{},"progress_interval_ms":250{}}})",
        kProviders, stream_count, extra);
}

TEST(SpeedtestConfig, ReadsObjectAndArrayForms) {
    const SpeedtestConfig expected{.providers = {{"A", "http://a/p", "http://a/d", "http://a/u"},
                                                 {"B", "http://b/p", "http://b/d", std::nullopt},
                                                 {"C", "http://c/p", "http://c/d", std::nullopt},
                                                 {"D", "http://d/p", "http://d/d", "http://d/u"}},
                                   .ping_count = 3,
                                   .connect_timeout_ms = 5000,
                                   .test_duration_secs = 10,
                                   .warmup_secs = 2,
                                   .stream_count = 6,
                                   .progress_interval_ms = 250};
    // The unknown top-level key "version" is ignored rather than refused.
    auto object = parse_config(config_text("6", R"(,"version":2)"));
    ASSERT_TRUE(object.has_value()) << object.error();
    EXPECT_EQ(*object, expected);

    // Positional form: seven values in field order (providers, ping_count, connect_timeout_ms,
    // test_duration_secs, warmup_secs, stream_count, progress_interval_ms). Leading whitespace and
    // a trailing newline are accepted.
    auto array = parse_config(fmt::format("  [{},3,5000,10,2,6,250]\n", kProviders));
    ASSERT_TRUE(array.has_value()) << array.error();
    EXPECT_EQ(*array, expected);

    // Zero for every number and an empty provider list still parse, so the parser does not enforce
    // any lower bounds.
    auto empty = parse_config(R"({"providers":[],"ping_count":0,"connect_timeout_ms":0,
        "test_duration_secs":0,"warmup_secs":0,"stream_count":0,"progress_interval_ms":0})");
    ASSERT_TRUE(empty.has_value()) << empty.error();
    EXPECT_TRUE(empty->providers.empty());
}

TEST(SpeedtestConfig, RefusesBadTexts) {
    struct Case {
        std::string text;
        std::string expected_error;
    };
    // Negative and over-range integers are reported as "invalid value", while floats and strings
    // are reported as "invalid type". Duplicates are caught both at the top level and inside a
    // provider object. A wrong array length is reported with both the actual and the expected
    // element count.
    const std::vector<Case> cases{
        {"{}", "missing field `providers`"},
        {R"({"providers":[],"ping_count":1,"connect_timeout_ms":1,"test_duration_secs":1,
             "stream_count":1,"progress_interval_ms":1})",
         "missing field `warmup_secs`"},
        {config_text("-1"), "invalid value: integer `-1`, expected u32"},
        {config_text("6.5"), "invalid type: floating point `6.5`, expected u32"},
        {config_text("4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {config_text("\"6\""), "invalid type: string \"6\", expected u32"},
        {config_text("6", R"(,"ping_count":4)"), "duplicate field `ping_count`"},
        {R"({"providers":[{"name":"A","name":"B","ping_url":"p","download_url":"d"}],
             "ping_count":1,"connect_timeout_ms":1,"test_duration_secs":1,"warmup_secs":1,
             "stream_count":1,"progress_interval_ms":1})",
         "duplicate field `name`"},
        {R"({"providers":[{"name":"A","download_url":"d"}],"ping_count":1,
             "connect_timeout_ms":1,"test_duration_secs":1,"warmup_secs":1,"stream_count":1,
             "progress_interval_ms":1})",
         "missing field `ping_url`"},
        {R"({"providers":{},"ping_count":1,"connect_timeout_ms":1,"test_duration_secs":1,
             "warmup_secs":1,"stream_count":1,"progress_interval_ms":1})",
         "invalid type: map, expected a sequence"},
        {"[[],1,2,3,4,5]", "invalid length 6, expected struct SpeedtestConfig with 7 elements"},
        {R"({"providers":[["A","p","d"]],"ping_count":1,"connect_timeout_ms":1,
             "test_duration_secs":1,"warmup_secs":1,"stream_count":1,"progress_interval_ms":1})",
         "invalid length 3, expected struct Provider with 4 elements"},
    };
    for (const auto& c : cases) {
        auto config = parse_config(c.text);
        ASSERT_FALSE(config.has_value()) << c.text;
        EXPECT_EQ(config.error(), c.expected_error) << c.text;
    }
    // Trailing text and broken JSON are refused with the reader's own description.
    for (std::string text : {config_text() + " {}", std::string("{\"providers\":")}) {
        auto config = parse_config(text);
        ASSERT_FALSE(config.has_value()) << text;
        EXPECT_FALSE(config.error().empty());
    }
}

// 4294967295 is 2^32 - 1, the largest accepted value; 4294967296 fails with the error listed
// above.
TEST(SpeedtestConfig, LargestU32IsAccepted) {
    auto config = parse_config(config_text("4294967295"));
    ASSERT_TRUE(config.has_value()) << config.error();
    EXPECT_EQ(config->stream_count, 4294967295u);
}

}  // namespace
}  // namespace qorb::speedtest

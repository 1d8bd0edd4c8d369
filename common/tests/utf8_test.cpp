// Strict UTF-8 and its lossy conversion, which replaces each maximal broken run with U+FFFD.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qorb::common {
namespace {

using namespace std::string_literals;

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

TEST(Utf8, LossyConversion) {
    struct Row {
        std::string name;
        std::string in;
        std::string out;
    };
    const std::vector<Row> table = {
        {"empty", "", ""},
        {"ASCII with a NUL", "a\0b\n"s, "a\0b\n"s},
        {"two-byte", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"byte that starts nothing",
         "a\xFF"
         "b",
         "a" + R + "b"},
        {"lone continuation byte", "\x80", R},
        {"overlong two-byte: each byte on its own", "\xC0\xAF", R + R},
        {"overlong three-byte", "\xE0\x80\xAF", R + R + R},
        {"surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"truncated at the end: one replacement", "\xE2\x82", R},
        {"truncated four-byte", "\xF0\x9F\x98", R},
        {"the breaking byte starts the next sequence",
         "\xE2\x82"
         "A",
         R + "A"},
        {"a lead byte cut off by another lead", "\xC3\xC3\xA9", R + "\xC3\xA9"},
        {"valid, then a truncated tail", "\xE2\x82\xAC\xE2", "\xE2\x82\xAC" + R},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(lossy_utf8(row.in), row.out);
        EXPECT_TRUE(valid_utf8(row.out));
        EXPECT_EQ(valid_utf8(row.in), row.in == row.out);
    }
}

}  // namespace
}  // namespace qorb::common

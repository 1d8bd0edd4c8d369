#pragma once
// Texts inside log lines and error texts are shown quoted and escaped, so a line break or a
// quote inside a value cannot forge the structure of the line around it.
#include <optional>
#include <string>
#include <string_view>

namespace qorb::common {

// "a\"b\n" for a"b<newline>: quotes, backslashes and control characters escaped.
std::string debug_quoted(std::string_view text);

// Some("a") for a text, None for none.
std::string debug_optional(const std::optional<std::string>& text);

}  // namespace qorb::common

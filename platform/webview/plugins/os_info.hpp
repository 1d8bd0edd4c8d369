#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace qorb::webview::plugins::os {

// A POSIX locale name ("de_DE.UTF-8") as a BCP-47 tag ("de-DE"); none for "C" and "POSIX".
std::optional<std::string> bcp47(std::string_view posix);
// The user's locale from LC_ALL, LC_MESSAGES, LANG (the first one set).
std::optional<std::string> locale();

}  // namespace qorb::webview::plugins::os

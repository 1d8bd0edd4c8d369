#pragma once
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qorb::webview::plugins::updater {

// Replaces `executable` by `content` so that the path always names either the whole old or the
// whole new file, with the old one's permission bits (at least owner-run). On failure the old
// file is untouched and the new one removed.
std::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                    std::string_view content);

}  // namespace qorb::webview::plugins::updater

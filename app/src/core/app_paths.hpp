#pragma once
// The application's per-user data directory: "net.qorb.app" under the user's data directory
// ($XDG_DATA_HOME, else $HOME/.local/share; on macOS ~/Library/Application Support).
#include <expected>
#include <filesystem>
#include <string>

namespace qorb::app {

inline constexpr std::string_view kAppIdentifier = "net.qorb.app";

// An error when neither variable gives an absolute directory.
std::expected<std::filesystem::path, std::string> app_data_dir();

}  // namespace qorb::app

#pragma once
// Launch at login as a per-user launch agent: a property list in the user's LaunchAgents
// directory that starts the application's executable, with no arguments, when the user logs in.
#include <filesystem>
#include <string>

namespace qorb::webview::plugins::autostart {

// <home>/Library/LaunchAgents/<name>.plist
std::filesystem::path agent_path(const std::filesystem::path& home, const std::string& name);
std::string agent_plist(const std::string& name, const std::filesystem::path& executable);

}  // namespace qorb::webview::plugins::autostart

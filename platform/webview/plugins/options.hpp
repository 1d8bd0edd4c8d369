#pragma once
// Settings of the plug-in services. Every field has a working default for the running user;
// tests point the directories and the executable at temporary copies.
#include <asio.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/webview/image.hpp"

namespace qorb::webview::plugins {

// The deployment values come from the application's configuration (build settings there).
// Without an endpoint and a key the updater answers every check with an error.
struct UpdaterOptions {
    // Address template with {{target}}, {{arch}} and {{current_version}}.
    std::string endpoint;
    // The Minisign public key file (comment line and key line), base64-encoded as a whole.
    std::string public_key;
    // The executable that an installed update replaces (default: the running one).
    std::filesystem::path executable;
};

struct PluginOptions {
    asio::any_io_executor executor;  // the runtime; blocking work goes to its blocking pool

    std::string product_name = "QORB";
    std::string version = "0.9.2";
    std::string identifier = "net.qorb.app";

    std::filesystem::path executable;  // the running program (default: /proc/self/exe)
    std::filesystem::path home;        // default: $HOME
    std::filesystem::path temp_dir;    // default: the system's temporary directory
    std::filesystem::path data_dir;    // default: <user data dir>/<identifier>

    std::optional<RgbaImage> window_icon;  // the application's icon, when it has one

    UpdaterOptions updater;

    // Hands a link to the desktop's opener (default: the desktop's handler for its scheme).
    std::function<std::expected<void, std::string>(const std::string& uri)> open_uri;
    // Ends the program with a status (default: std::exit after the loop is told to quit).
    std::function<void(int status)> exit;
    // Replaces the program by a new run of `executable` (default: execv of it).
    std::function<void()> restart;
};

// The options with every empty default filled in from the environment.
PluginOptions resolved(PluginOptions options);

}  // namespace qorb::webview::plugins

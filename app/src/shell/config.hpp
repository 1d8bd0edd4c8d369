#pragma once
// The application's fixed configuration, read-only for the life of the process: identity, the
// main window, the content security policy of every page, the executable updater's endpoint
// and key (build settings), and the permission sets that decide which plug-in commands a page
// may call.
#include <span>
#include <string>
#include <string_view>

#include "platform/webview/window.hpp"

namespace qorb::app::shell::config {

struct Identity {
    std::string_view product_name = "QORB";  // also the window title and the tray's tooltip
    std::string_view version = "0.9.2";
    std::string_view identifier = "net.qorb.app";
    std::string_view package_name = "qorb";
    std::string_view minimum_system_version = "10.13";
};
inline constexpr Identity kIdentity{};

// The main window, every setting as the product defines it. Settings that have no effect on
// this desktop (shadow, title bar style, link preview, ...) are kept so the table stays whole.
struct MainWindow {
    std::string_view label = "main";
    std::string_view title = "QORB";
    std::string_view content = "index.html";
    int width = 450;  // logical points
    int height = 715;
    int min_width = 450;
    int min_height = 715;
    bool centered = false;
    bool visible = false;  // the setup hook shows it
    bool decorations = false;
    bool transparent = true;
    bool shadow = true;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = true;
    bool closable = true;  // a close request only hides it
    bool focus = true;
    bool focusable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool file_drop = true;
    bool link_preview = true;
    bool hidden_title = false;
    bool accept_first_mouse = false;
    bool private_browsing = false;
    bool zoom_hotkeys = false;
    bool browser_extensions = false;
    bool https_scheme = false;
    bool scripts_disabled = false;
};
inline constexpr MainWindow kMainWindow{};

// The scheme the embedded front-end is served from ("qorb://localhost/index.html").
inline constexpr std::string_view kAppScheme = "qorb";
inline constexpr std::string_view kAppOrigin = "qorb://localhost/";
// Front-end bundles from the update service are served from here.
inline constexpr std::string_view kOtaScheme = "ota";

// Sent with every HTML page, from the embedded table and the "ota" scheme alike.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' ota: http://ota.localhost; "
    "script-src 'self' ota: http://ota.localhost; "
    "style-src 'self' 'unsafe-inline' ota: http://ota.localhost; "
    "img-src 'self' data: https: ota: http://ota.localhost; "
    "connect-src 'self' https: ipc: http://ipc.localhost ota: http://ota.localhost; "
    "font-src 'self' data: ota: http://ota.localhost";

// What the toolkit applies of kMainWindow, with the first page at `url`.
webview::WindowOptions main_window_options(std::string url);

// The executable updater: endpoint template (its {{target}}, {{arch}} and
// {{current_version}} are filled in by the updater) and the base64 text of the Minisign
// public-key file. Both are build settings (QORB_UPDATER_HOST, QORB_UPDATER_PUBKEY).
std::string updater_endpoint();
std::string_view updater_public_key();

// The plug-in services' own settings are defined once, beside each service: the HTTP scope
// (http_scope.hpp), the sidecar and its arguments (shell_scope.hpp), the launch agent
// (autostart.hpp) and the file-system scope (fs_scope.hpp), all in platform/webview/plugins.

// The plug-in commands a page may call, grouped by service.
struct PluginPermissions {
    std::string_view plugin;
    std::span<const std::string_view> commands;
};
std::span<const PluginPermissions> plugin_permissions();

// True for each of the 42 application commands and each permitted plug-in command
// ("plugin:http|fetch"); exact and case-sensitive.
bool command_permitted(std::string_view name);
// The check the framework runs on every "plugin:..." name before any handler.
bool plugin_command_permitted(std::string_view name);

}  // namespace qorb::app::shell::config

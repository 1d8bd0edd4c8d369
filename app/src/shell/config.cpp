/*
 * Holds the shell's fixed configuration: the main window's options, the updater address template
 * and key, and the plugin permission tables. The build must define the updater host and public
 * key, or it stops. A plugin command is allowed only when its plugin and command appear together
 * in one of the tables below. command_permitted combines that check with the application's own
 * command table. Every table is a constant array, so the spans handed out stay valid for the whole
 * run.
 */
#include "app/src/shell/config.hpp"

#include "app/src/shell/command_table.hpp"
#include "platform/webview/commands.hpp"

#ifndef QORB_UPDATER_HOST
#error "QORB_UPDATER_HOST is a build setting"
#endif
#ifndef QORB_UPDATER_PUBKEY
#error "QORB_UPDATER_PUBKEY is a build setting"
#endif

namespace qorb::app::shell::config {
namespace {

// Each array lists the commands one plugin allows. Names are compared whole and case-sensitively,
// so a command absent here is refused even when its plugin is listed.
constexpr std::string_view kApp[] = {"bundle_type", "default_window_icon", "identifier",
                                     "name",        "register_listener",   "remove_listener",
                                     "version",     "framework_version"};
constexpr std::string_view kEvent[] = {"emit", "emit_to", "listen", "unlisten"};
// Commands absent from this list, such as show or close, are refused for the window plugin.
constexpr std::string_view kWindow[] = {"available_monitors",
                                        "current_monitor",
                                        "cursor_position",
                                        "get_all_windows",
                                        "hide",
                                        "inner_position",
                                        "inner_size",
                                        "internal_toggle_maximize",
                                        "is_always_on_top",
                                        "is_closable",
                                        "is_decorated",
                                        "is_enabled",
                                        "is_focused",
                                        "is_fullscreen",
                                        "is_maximizable",
                                        "is_maximized",
                                        "is_minimizable",
                                        "is_minimized",
                                        "is_resizable",
                                        "is_visible",
                                        "monitor_from_point",
                                        "outer_position",
                                        "outer_size",
                                        "primary_monitor",
                                        "scale_factor",
                                        "start_dragging",
                                        "theme",
                                        "title"};
constexpr std::string_view kWebview[] = {"get_all_webviews", "internal_toggle_devtools",
                                         "webview_position", "webview_size"};
constexpr std::string_view kPath[] = {"basename", "dirname",   "extname", "is_absolute",
                                      "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kImage[] = {"from_bytes", "from_path", "new", "rgba", "size"};
constexpr std::string_view kResources[] = {"close"};
constexpr std::string_view kMenu[] = {"append",
                                      "create_default",
                                      "get",
                                      "insert",
                                      "is_checked",
                                      "is_enabled",
                                      "items",
                                      "new",
                                      "popup",
                                      "prepend",
                                      "remove",
                                      "remove_at",
                                      "set_accelerator",
                                      "set_as_app_menu",
                                      "set_as_help_menu_for_nsapp",
                                      "set_as_window_menu",
                                      "set_as_windows_menu_for_nsapp",
                                      "set_checked",
                                      "set_enabled",
                                      "set_icon",
                                      "set_text",
                                      "text"};
constexpr std::string_view kTray[] = {"get_by_id",
                                      "new",
                                      "remove_by_id",
                                      "set_icon",
                                      "set_icon_as_template",
                                      "set_menu",
                                      "set_show_menu_on_left_click",
                                      "set_temp_dir_path",
                                      "set_title",
                                      "set_tooltip",
                                      "set_visible"};
constexpr std::string_view kHttp[] = {"fetch", "fetch_cancel", "fetch_cancel_body",
                                      "fetch_read_body", "fetch_send"};
constexpr std::string_view kNotification[] = {"batch",
                                              "cancel",
                                              "check_permissions",
                                              "create_channel",
                                              "delete_channel",
                                              "get_active",
                                              "get_pending",
                                              "is_permission_granted",
                                              "list_channels",
                                              "notify",
                                              "permission_state",
                                              "register_action_types",
                                              "register_listener",
                                              "remove_active",
                                              "request_permission",
                                              "show"};
constexpr std::string_view kShell[] = {"execute", "open"};
constexpr std::string_view kOs[] = {"arch",   "exe_extension", "family",   "hostname",
                                    "locale", "os_type",       "platform", "version"};
constexpr std::string_view kProcess[] = {"exit", "restart"};
constexpr std::string_view kUpdater[] = {"check", "download", "download_and_install", "install"};
constexpr std::string_view kFs[] = {"copy_file",
                                    "create",
                                    "exists",
                                    "fstat",
                                    "ftruncate",
                                    "lstat",
                                    "mkdir",
                                    "open",
                                    "read",
                                    "read_dir",
                                    "read_file",
                                    "read_text_file",
                                    "read_text_file_lines",
                                    "read_text_file_lines_next",
                                    "remove",
                                    "rename",
                                    "seek",
                                    "stat",
                                    "truncate",
                                    "unwatch",
                                    "watch",
                                    "write",
                                    "write_file",
                                    "write_text_file"};
constexpr std::string_view kAutostart[] = {"disable", "enable", "is_enabled"};

// Pairs each plugin name, the text between the prefix and the bar, with its list.
// plugin_command_permitted checks every group whose name matches and returns true at the first
// listed command.
constexpr PluginPermissions kPermissions[] = {
    {"app", kApp},
    {"event", kEvent},
    {"window", kWindow},
    {"webview", kWebview},
    {"path", kPath},
    {"image", kImage},
    {"resources", kResources},
    {"menu", kMenu},
    {"tray", kTray},
    {"http", kHttp},
    {"notification", kNotification},
    {"shell", kShell},
    {"os", kOs},
    {"process", kProcess},
    {"updater", kUpdater},
    {"fs", kFs},
    {"autostart", kAutostart},
};

}  // namespace

// Copies every window setting from kMainWindow and moves in the page address taken by value.
webview::WindowOptions main_window_options(std::string url) {
    return {
        .label = std::string(kMainWindow.label),
        .title = std::string(kMainWindow.title),
        .width = kMainWindow.width,
        .height = kMainWindow.height,
        .min_size = std::pair{kMainWindow.min_width, kMainWindow.min_height},
        .resizable = kMainWindow.resizable,
        .decorated = kMainWindow.decorations,
        .transparent = kMainWindow.transparent,
        .visible = kMainWindow.visible,
        .url = std::move(url),
        // The page opens other addresses with the shell service, outside the window.
        .schemes = {std::string(kAppScheme), std::string(kOtaScheme)},
    };
}

std::string updater_endpoint() {
    // Plain concatenation, not fmt, so the doubled braces around target, arch and current_version
    // stay in the text exactly as written; a host ending in a slash would give a doubled slash
    // before updates.
    return std::string(QORB_UPDATER_HOST) + "/updates/" + std::string(kIdentity.identifier) +
           "/webview/{{target}}-{{arch}}?binaryVersion={{current_version}}";
}

std::string_view updater_public_key() {
    return QORB_UPDATER_PUBKEY;
}

std::span<const PluginPermissions> plugin_permissions() {
    // A view over the static table, valid for the whole run.
    return kPermissions;
}

bool plugin_command_permitted(std::string_view name) {
    // The expected form is kPluginPrefix, the plugin name, a bar, then the command name; for
    // example, the prefix followed by "fs|read_file" is allowed, and a name without the prefix is
    // refused.
    if (!name.starts_with(webview::kPluginPrefix)) return false;
    name.remove_prefix(webview::kPluginPrefix.size());
    const auto bar = name.find('|');
    // The split is at the first bar, so the prefix followed by "fs|read_file|x" looks for command
    // "read_file|x" and is refused; an empty command matches no entry.
    if (bar == std::string_view::npos) return false;
    const std::string_view plugin = name.substr(0, bar);
    const std::string_view command = name.substr(bar + 1);
    for (const PluginPermissions& group : kPermissions) {
        if (group.plugin != plugin) continue;
        for (std::string_view permitted : group.commands)
            if (permitted == command) return true;
    }
    return false;
}

bool command_permitted(std::string_view name) {
    // App commands match by their bare name with no prefix and are tried first; a name found in
    // neither place is refused.
    return find_app_command(name).has_value() || plugin_command_permitted(name);
}

}  // namespace qorb::app::shell::config

#pragma once
// The application's own 42 commands, in the order the dispatcher compares names. Task
// commands run on the runtime's workers; inline ones run on the main thread while the call
// is delivered. The page may call every one of them without further permission.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace qorb::app::shell {

enum class Runs { Task, Inline };

struct AppCommand {
    std::string_view name;
    Runs runs;
};

inline constexpr std::array<AppCommand, 42> kAppCommands{{
    {"vpn_connect", Runs::Task},
    {"vpn_disconnect", Runs::Task},
    {"vpn_get_status", Runs::Task},
    {"vpn_set_config", Runs::Task},
    {"vpn_generate_keypair", Runs::Task},
    {"vpn_get_public_key", Runs::Task},
    {"vpn_get_dns_filters", Runs::Task},
    {"vpn_set_dns_filters", Runs::Task},
    {"vpn_get_allow_local_network", Runs::Task},
    {"vpn_set_allow_local_network", Runs::Task},
    {"vpn_get_session_token", Runs::Task},
    {"vpn_set_session_token", Runs::Task},
    {"vpn_get_state", Runs::Task},
    {"vpn_is_service_installed", Runs::Inline},
    {"vpn_is_service_running", Runs::Inline},
    {"vpn_is_daemon_connected", Runs::Task},
    {"vpn_get_daemon_logs", Runs::Task},
    {"vpn_get_crash_reporting", Runs::Inline},
    {"vpn_set_crash_reporting", Runs::Task},
    {"vpn_get_daemon_version", Runs::Task},
    {"vpn_get_app_version", Runs::Inline},
    {"vpn_check_daemon_needs_update", Runs::Task},
    {"vpn_start_daemon", Runs::Task},
    {"vpn_update_daemon", Runs::Task},
    {"vpn_uninstall_app", Runs::Task},
    {"set_tray_connection_state", Runs::Inline},
    {"set_tray_menu_texts", Runs::Inline},
    {"register_tray_translations", Runs::Inline},
    {"set_tray_language", Runs::Inline},
    {"set_window_visible_cmd", Runs::Inline},
    {"ota_check_update", Runs::Task},
    {"ota_get_status", Runs::Task},
    {"ota_download_update", Runs::Task},
    {"ota_activate_pending", Runs::Task},
    {"ota_reset", Runs::Task},
    {"ota_hot_reload", Runs::Task},
    {"ota_download_and_reload", Runs::Task},
    {"get_window_mode", Runs::Inline},
    {"set_window_mode", Runs::Inline},
    {"speedtest_start", Runs::Task},
    {"speedtest_cancel", Runs::Task},
    {"tcp_ping", Runs::Task},
}};

// The table entry of exactly this name (case-sensitive, whole name), in table order.
constexpr std::optional<AppCommand> find_app_command(std::string_view name) {
    for (const AppCommand& command : kAppCommands)
        if (command.name == name) return command;
    return std::nullopt;
}

}  // namespace qorb::app::shell

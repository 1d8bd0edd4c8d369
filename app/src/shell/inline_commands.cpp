/*
 * Builds the map from inline command name to body. Each lambda decodes its arguments with
 * argument<T>, returns the first decode error unchanged, and then reads a service probe, the fixed
 * identity or calls one tray setter. The probes capture paths by value; the tray lambdas hold a
 * reference to tray. texts and tray_texts turn a list of argument keys into the nine texts of a
 * TrayTexts.
 */
#include "app/src/shell/inline_commands.hpp"

#include "app/src/shell/config.hpp"
#include "common/settings.hpp"

namespace qorb::app::shell {
namespace {

// Decodes every named text argument, in order; the first failure is the call's answer.
template <std::size_t N>
std::expected<std::array<std::string, N>, std::string> texts(
    const CommandCall& call, const std::array<std::string_view, N>& keys) {
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        // For keys {"open", "connect"} with "open" missing, the error for "open" is returned and
        // "connect" is never read.
        auto value = argument<std::string>(call, keys[i]);
        if (!value) return std::unexpected(value.error());
        out[i] = std::move(*value);
    }
    return out;
}

// The nine texts in TrayTexts order.
TrayTexts tray_texts(std::array<std::string, 9> v) {
    return {std::move(v[0]), std::move(v[1]), std::move(v[2]), std::move(v[3]), std::move(v[4]),
            std::move(v[5]), std::move(v[6]), std::move(v[7]), std::move(v[8])};
}

}  // namespace

InlineCommands inline_commands(Tray& tray, common::Paths paths) {
    InlineCommands table;
    // The probe runs on every call; nothing is cached between calls.
    table["vpn_is_service_installed"] = [paths](const CommandCall&) -> Outcome {
        return common::is_daemon_installed(paths);
    };
    table["vpn_is_service_running"] = [paths](const CommandCall&) -> Outcome {
        return common::is_daemon_running(paths);
    };
    table["vpn_get_crash_reporting"] = [paths](const CommandCall&) -> Outcome {
        return common::crash_reporting_enabled(paths);
    };
    table["vpn_get_app_version"] = [](const CommandCall&) -> Outcome {
        return std::string(config::kIdentity.version);
    };
    // All three arguments are decoded before the tray is called, so a bad server leaves the tray's
    // state as it was.
    table["set_tray_connection_state"] = [&tray](const CommandCall& call) -> Outcome {
        auto state = argument<std::string>(call, "state");
        if (!state) return std::unexpected(state.error());
        auto tooltip = argument<std::optional<std::string>>(call, "tooltip");
        if (!tooltip) return std::unexpected(tooltip.error());
        auto server = argument<std::optional<std::string>>(call, "server");
        if (!server) return std::unexpected(server.error());
        tray.set_tray_connection_state(*state, *tooltip, *server);
        return nullptr;
    };
    table["set_tray_menu_texts"] = [&tray](const CommandCall& call) -> Outcome {
        // Eight keys for nine texts: v[0] fills both of the first two TrayTexts slots, so with
        // open "Open" the second slot also reads "Open".
        auto t = texts<8>(call, {"open", "connect", "disconnect", "disconnectFrom", "connectWith",
                                 "speedtest", "settings", "quit"});
        if (!t) return std::unexpected(t.error());
        auto& v = *t;
        // There is no minimize text here: set_tray_menu_texts uses the open text for it.
        tray.set_tray_menu_texts(
            tray_texts({v[0], v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]}));
        return nullptr;
    };
    table["register_tray_translations"] = [&tray](const CommandCall& call) -> Outcome {
        // lang is split off as v[0]; v[1] to v[9] fill TrayTexts in key order, open through quit.
        auto t =
            texts<10>(call, {"lang", "open", "minimize", "connect", "disconnect", "disconnectFrom",
                             "connectWith", "speedtest", "settings", "quit"});
        if (!t) return std::unexpected(t.error());
        auto& v = *t;
        tray.register_tray_texts(
            v[0], tray_texts({v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8], v[9]}));
        return nullptr;
    };
    table["set_tray_language"] = [&tray](const CommandCall& call) -> Outcome {
        auto lang = argument<std::string>(call, "lang");
        if (!lang) return std::unexpected(lang.error());
        tray.set_tray_language(*lang);
        return nullptr;
    };
    table["set_window_visible_cmd"] = [&tray](const CommandCall& call) -> Outcome {
        auto visible = argument<bool>(call, "visible");
        if (!visible) return std::unexpected(visible.error());
        // Only the tray's flag setter is called; nothing here touches the window.
        tray.set_window_visible_flag(*visible);
        return nullptr;
    };
    table["get_window_mode"] = [](const CommandCall&) -> Outcome { return "window"; };
    // The mode is decoded only so that a missing or ill-typed mode rejects the call; its value is
    // dropped and get_window_mode keeps answering "window".
    table["set_window_mode"] = [](const CommandCall& call) -> Outcome {
        auto mode = argument<std::string>(call, "mode");
        if (!mode) return std::unexpected(mode.error());
        return nullptr;
    };
    return table;
}

}  // namespace qorb::app::shell

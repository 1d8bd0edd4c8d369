/*
 * FakeAppHandle lends out one shared FakeWindow, and each build_tray that succeeds makes a new
 * FakeTray that fills both the icon-handle and menu-items roles of the returned TrayParts. Tests
 * drive the shell code and then read the record back: window calls, icons, menu texts, tooltips,
 * emitted events and exit codes. The flags has_window, tray_fails and hide_fails are set before
 * acting and push the code down its no-window, failed-build and failed-hide paths.
 */
#pragma once
// An AppHandle that records what the tray and window code do, for tests without a display.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/src/shell/app_handle.hpp"

namespace qorb::app::shell::testing {

struct FakeWindow final : MainWindow {
    bool visible = false;
    // When set, hide still records the call but returns false and leaves visible as it was.
    bool hide_fails = false;
    // Only show, hide, focus and unminimize land here, in call order; set_icon goes to icons
    // instead.
    std::vector<std::string> calls;
    std::vector<webview::RgbaImage> icons;

    void show() override {
        calls.push_back("show");
        visible = true;
    }
    bool hide() override {
        calls.push_back("hide");
        if (hide_fails) return false;
        visible = false;
        return true;
    }
    void focus() override { calls.push_back("focus"); }
    void unminimize() override { calls.push_back("unminimize"); }
    bool is_visible() override { return visible; }
    void set_icon(const webview::RgbaImage& icon) override { icons.push_back(icon); }
};

struct FakeTray final : TrayIconHandle, TrayMenuItems {
    // Keyed by item id, so a later set_text for the same id overwrites the earlier one.
    std::map<std::string, std::string> texts;
    std::vector<webview::RgbaImage> icons;
    std::vector<std::string> tooltips;

    void set_icon(const webview::RgbaImage& icon) override { icons.push_back(icon); }
    void set_tooltip(const std::string& text) override { tooltips.push_back(text); }
    void set_text(const std::string& id, const std::string& text) override { texts[id] = text; }
};

struct FakeAppHandle final : AppHandle {
    std::shared_ptr<FakeWindow> window = std::make_shared<FakeWindow>();
    bool has_window = true;
    bool tray_fails = false;
    // A failed build leaves whatever tray an earlier build made.
    std::shared_ptr<FakeTray> tray;  // once built
    // Every spec is kept, including those of builds that fail.
    std::vector<TraySpec> builds;
    std::vector<std::pair<std::string, nlohmann::json>> events;
    std::vector<int> exits;

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        events.emplace_back(std::string(event), payload);
    }
    // Null when has_window is false, for the paths where no window exists.
    std::shared_ptr<MainWindow> main_window() override { return has_window ? window : nullptr; }
    std::optional<TrayParts> build_tray(TraySpec spec) override {
        builds.push_back(spec);
        if (tray_fails) return std::nullopt;
        tray = std::make_shared<FakeTray>();
        // Separators have no text and are skipped; for a repeated id the last entry's text wins.
        for (const auto& entry : spec.menu)
            if (!entry.separator) tray->texts[entry.id] = entry.text;
        // The same object goes in both places, so icon, tooltip and text changes all end up on one
        // FakeTray.
        return TrayParts{tray, tray};
    }
    void exit(int status) override { exits.push_back(status); }
};

}  // namespace qorb::app::shell::testing

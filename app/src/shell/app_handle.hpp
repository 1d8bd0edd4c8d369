#pragma once
// The application as the tray and window code see it: the main window, the tray's two parts,
// events to the page and the exit. The shell's toolkit handle implements it on platform/webview;
// tests use a recording one, so the tray and window behaviour runs without a display.
// Main thread only, except emit().
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/src/core/events.hpp"
#include "platform/webview/image.hpp"
#include "platform/webview/tray.hpp"

namespace qorb::app::shell {

class MainWindow {
  public:
    virtual ~MainWindow() = default;
    virtual void show() = 0;
    virtual bool hide() = 0;  // false when the window could not be hidden
    virtual void focus() = 0;
    virtual void unminimize() = 0;
    virtual bool is_visible() = 0;  // an error counts as not visible
    virtual void set_icon(const webview::RgbaImage& icon) = 0;
};

// The tray's menu items, addressed by their identifiers.
class TrayMenuItems {
  public:
    virtual ~TrayMenuItems() = default;
    virtual void set_text(const std::string& id, const std::string& text) = 0;
};

class TrayIconHandle {
  public:
    virtual ~TrayIconHandle() = default;
    virtual void set_icon(const webview::RgbaImage& icon) = 0;
    virtual void set_tooltip(const std::string& text) = 0;
};

struct TrayParts {
    std::shared_ptr<TrayIconHandle> icon;
    std::shared_ptr<TrayMenuItems> items;
};

struct TraySpec {
    std::string id;
    std::vector<webview::MenuEntry> menu;
    webview::RgbaImage icon;
    std::string tooltip;
    std::function<void(const std::string& item)> on_menu;
    std::function<void(const webview::TrayEvent&)> on_icon;
};

class AppHandle : public EventSink {
  public:
    virtual std::shared_ptr<MainWindow> main_window() = 0;           // null when there is none
    virtual std::optional<TrayParts> build_tray(TraySpec spec) = 0;  // nothing on failure
    virtual void exit(int status) = 0;
};

}  // namespace qorb::app::shell

#pragma once
// The status icon and its menu. Main thread only; callbacks run on the main thread.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/webview/image.hpp"

namespace qorb::webview {

struct MenuEntry {
    std::string id;  // reported on activation; empty for a separator
    std::string text;
    bool enabled = true;
    bool separator = false;

    static MenuEntry item(std::string id, std::string text, bool enabled = true) {
        return {std::move(id), std::move(text), enabled, false};
    }
    static MenuEntry divider() { return {{}, {}, true, true}; }
};

class Menu {
  public:
    Menu(const std::vector<MenuEntry>& entries,
         std::function<void(const std::string& id)> on_activate);
    ~Menu();
    Menu(const Menu&) = delete;
    Menu& operator=(const Menu&) = delete;

    // False when no item has this id.
    bool set_text(const std::string& id, const std::string& text);
    bool set_enabled(const std::string& id, bool enabled);
    std::string text(const std::string& id) const;

    void* native() const;  // the GtkMenu

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

enum class TrayClick { Single, Double };

struct TrayEvent {
    TrayClick click;
    unsigned button;  // 1 left, 2 middle, 3 right
};

struct TrayOptions {
    std::string id;
    RgbaImage icon;
    std::string tooltip;
    bool menu_on_left_click = true;  // the right button always opens the menu
};

class TrayIcon {
  public:
    TrayIcon(const TrayOptions& options, std::shared_ptr<Menu> menu,
             std::function<void(const TrayEvent&)> on_event);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    const std::string& id() const;
    void set_icon(const RgbaImage& icon);
    void set_tooltip(const std::string& text);
    std::string tooltip() const;
    void set_visible(bool visible);
    void set_menu(std::shared_ptr<Menu> menu);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace qorb::webview

/*
 * Adapts the webview toolkit to the shell's AppHandle interface. Events go straight to the App.
 * The main window is looked up by its configured label and wrapped anew on each call. A tray is
 * built from a TraySpec around one menu, which both the tray icon and the menu-items wrapper hold.
 * exit() stores the status before it quits the main loop.
 */
#include "app/src/shell/toolkit_handle.hpp"

#include "app/src/shell/config.hpp"
#include "platform/webview/main_loop.hpp"

namespace qorb::app::shell {
namespace {

class ToolkitWindow final : public MainWindow {
  public:
    explicit ToolkitWindow(std::shared_ptr<webview::Window> window) : window_(std::move(window)) {}
    void show() override { window_->show(); }
    bool hide() override {
        // A window without a native window reports false; on_main_window_close_requested then lets
        // the close go ahead instead of cancelling it.
        if (!window_->native_window()) return false;  // closed for good
        window_->hide();
        return true;
    }
    void focus() override { window_->focus(); }
    void unminimize() override { window_->unminimize(); }
    bool is_visible() override { return window_->is_visible(); }
    void set_icon(const webview::RgbaImage& icon) override { window_->set_icon(icon); }

  private:
    std::shared_ptr<webview::Window> window_;
};

class ToolkitMenuItems final : public TrayMenuItems {
  public:
    explicit ToolkitMenuItems(std::shared_ptr<webview::Menu> menu) : menu_(std::move(menu)) {}
    void set_text(const std::string& id, const std::string& text) override {
        menu_->set_text(id, text);
    }

  private:
    std::shared_ptr<webview::Menu> menu_;
};

class ToolkitTrayIcon final : public TrayIconHandle {
  public:
    explicit ToolkitTrayIcon(std::unique_ptr<webview::TrayIcon> icon) : icon_(std::move(icon)) {}
    void set_icon(const webview::RgbaImage& icon) override { icon_->set_icon(icon); }
    void set_tooltip(const std::string& text) override { icon_->set_tooltip(text); }

  private:
    std::unique_ptr<webview::TrayIcon> icon_;
};

}  // namespace

void ToolkitAppHandle::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    app_.emit(event, payload);
}

std::shared_ptr<MainWindow> ToolkitAppHandle::main_window() {
    auto window = app_.window(config::kMainWindow.label);
    // No window under the label gives nullptr, so every caller must check before use.
    if (!window) return nullptr;
    return std::make_shared<ToolkitWindow>(std::move(window));
}

std::optional<TrayParts> ToolkitAppHandle::build_tray(TraySpec spec) {
    // The menu is shared: the TrayIcon keeps it for display and ToolkitMenuItems keeps it so item
    // texts can change after the tray is built.
    auto menu = std::make_shared<webview::Menu>(spec.menu, std::move(spec.on_menu));
    auto icon = std::make_unique<webview::TrayIcon>(
        webview::TrayOptions{.id = spec.id, .icon = spec.icon, .tooltip = spec.tooltip}, menu,
        std::move(spec.on_icon));
    // This implementation never returns nullopt.
    return TrayParts{std::make_shared<ToolkitTrayIcon>(std::move(icon)),
                     std::make_shared<ToolkitMenuItems>(std::move(menu))};
}

void ToolkitAppHandle::exit(int status) {
    // Stored before quitting so exit_status(), read after the loop returns, sees it; the atomic
    // makes a write from another thread visible there.
    exit_status_ = status;
    webview::quit();
}

}  // namespace qorb::app::shell

/*
 * Holds the tray's state, each slot behind its own mutex, and turns it into a toolkit tray through
 * the AppHandle. rebuild_tray() creates the tray once a handle, a language and texts for it exist.
 * After that, state changes only repaint: connection changes swap icons and tooltip, and
 * refresh_tray_texts() relabels the items. Menu and icon events return through on_tray_menu_event
 * and on_tray_icon_event, which show, hide or focus the main window, emit events to the page or
 * exit.
 */
#include "app/src/shell/tray.hpp"

#include "app/src/shell/config.hpp"

namespace qorb::app::shell {
namespace {

// Returns a copy made under the lock, so callers work on a snapshot without holding it; a copied
// shared_ptr keeps its object alive after release.
template <class T>
T copy_of(std::mutex& mutex, const T& value) {
    std::lock_guard lock(mutex);
    return value;
}

}  // namespace

std::string open_item_label(const TrayTexts& texts, bool window_visible) {
    return window_visible ? texts.minimize : texts.open;
}

std::string connect_item_label(const TrayTexts& texts, ConnectionCode code,
                               const std::optional<std::string>& server) {
    // Example: code 2 with server "Oslo" gives disconnect_from + " Oslo"; code 1 with no server
    // gives the plain connect text.
    if (code == 2) return server ? texts.disconnect_from + " " + *server : texts.disconnect;
    return server ? texts.connect_with + " " + *server : texts.connect;
}

void Tray::set_app_handle(std::shared_ptr<AppHandle> handle) {
    std::lock_guard lock(app_handle_mutex_);
    app_handle_ = std::move(handle);
}

std::shared_ptr<AppHandle> Tray::handle() const {
    return copy_of(app_handle_mutex_, app_handle_);
}

void Tray::register_tray_texts(const std::string& language, TrayTexts texts) {
    std::lock_guard lock(translations_mutex_);
    translations_.insert_or_assign(language, std::move(texts));
}

std::optional<TrayTexts> Tray::current_texts() const {
    const std::string language = copy_of(language_mutex_, language_);
    std::lock_guard lock(translations_mutex_);
    const auto it = translations_.find(language);
    if (it == translations_.end()) return std::nullopt;
    return it->second;
}

void Tray::rebuild_tray() {
    // Held for the whole build so set_app_handle cannot swap the handle midway; nothing below may
    // call handle(), which takes this same non-recursive mutex.
    std::lock_guard handle_lock(app_handle_mutex_);
    if (!app_handle_) return;
    if (copy_of(language_mutex_, language_).empty()) return;
    const auto texts = current_texts();
    if (!texts) return;
    // A tray exists already, so a rebuild (for example after a language change) only relabels its
    // items.
    if (copy_of(icon_mutex_, icon_)) {
        refresh_tray_texts();
        return;
    }

    const ConnectionCode code = copy_of(code_mutex_, code_);
    const auto server = copy_of(server_mutex_, server_);
    const bool visible = copy_of(visible_mutex_, window_visible_);
    using webview::MenuEntry;
    // The callbacks capture this, so the Tray must outlive the tray icon it builds.
    TraySpec spec{
        .id = std::string(kTrayId),
        .menu = {MenuEntry::item("open", open_item_label(*texts, visible)), MenuEntry::divider(),
                 MenuEntry::item("connect", connect_item_label(*texts, code, server)),
                 MenuEntry::item("speedtest", texts->speedtest),
                 MenuEntry::item("settings", texts->settings), MenuEntry::divider(),
                 MenuEntry::item("quit", texts->quit)},
        .icon = tray_image(code),
        .tooltip = std::string(config::kIdentity.product_name),
        .on_menu = [this](const std::string& item) { on_tray_menu_event(item); },
        .on_icon = [this](const webview::TrayEvent& event) { on_tray_icon_event(event); },
    };
    auto parts = app_handle_->build_tray(std::move(spec));
    // On failure icon_ stays empty, so the next rebuild_tray() tries again.
    if (!parts) return;
    {
        std::lock_guard lock(menu_items_mutex_);
        menu_items_ = parts->items;
    }
    {
        std::lock_guard lock(icon_mutex_);
        icon_ = parts->icon;
    }
    // The window icon follows the same connection code as the tray icon.
    if (auto window = app_handle_->main_window()) window->set_icon(window_image(code));
}

void Tray::refresh_tray_texts() {
    const auto texts = current_texts();
    if (!texts) return;
    const bool visible = copy_of(visible_mutex_, window_visible_);
    const ConnectionCode code = copy_of(code_mutex_, code_);
    const auto server = copy_of(server_mutex_, server_);
    const std::string open = open_item_label(*texts, visible);
    const std::string connect = connect_item_label(*texts, code, server);

    // Held across all five texts so the tray never shows a mix of two label sets.
    std::lock_guard lock(menu_items_mutex_);
    // Before the tray is built this does nothing; the build itself reads the current texts.
    if (!menu_items_) return;
    menu_items_->set_text("open", open);
    menu_items_->set_text("connect", connect);
    menu_items_->set_text("speedtest", texts->speedtest);
    menu_items_->set_text("settings", texts->settings);
    menu_items_->set_text("quit", texts->quit);
}

void Tray::set_window_visible_flag(bool visible) {
    {
        std::lock_guard lock(visible_mutex_);
        window_visible_ = visible;
    }
    refresh_tray_texts();
}

void Tray::set_tray_connection_state(const std::string& state,
                                     const std::optional<std::string>& tooltip,
                                     const std::optional<std::string>& server) {
    // Qualified because the member Tray::connection_code() would otherwise hide the free function.
    const ConnectionCode code = shell::connection_code(state);
    {
        std::lock_guard lock(code_mutex_);
        code_ = code;
    }
    {
        std::lock_guard lock(server_mutex_);
        server_ = server;
    }
    // Without a tray only the stored state and the window icon change; a later build reads code_
    // and server_.
    const auto icon = copy_of(icon_mutex_, icon_);
    if (icon) icon->set_icon(tray_image(code));
    if (auto app = handle())
        if (auto window = app->main_window()) window->set_icon(window_image(code));
    // No tooltip given falls back to the product name.
    if (icon) icon->set_tooltip(tooltip.value_or(std::string(config::kIdentity.product_name)));
    refresh_tray_texts();
}

void Tray::set_tray_menu_texts(TrayTexts texts) {
    // The window item therefore reads the same whether the window is shown or hidden.
    texts.minimize = texts.open;
    register_tray_texts(std::string(kCurrentLanguage), std::move(texts));
    {
        std::lock_guard lock(language_mutex_);
        // Only the first texts pick a language; one already set by set_tray_language stays, and
        // the build then needs texts registered under it.
        if (language_.empty()) language_ = kCurrentLanguage;
    }
    rebuild_tray();
}

void Tray::set_tray_language(const std::string& language) {
    {
        std::lock_guard lock(language_mutex_);
        language_ = language;
    }
    // An empty language makes rebuild_tray() do nothing.
    rebuild_tray();
}

void Tray::toggle_window() {
    auto app = handle();
    auto window = app ? app->main_window() : nullptr;
    if (!window) return;
    // Visibility comes from the window itself, not the stored flag, which is then updated so the
    // label follows.
    const bool visible = window->is_visible();
    if (visible) {
        window->hide();
    } else {
        window->show();
        window->focus();
    }
    set_window_visible_flag(!visible);
}

void Tray::on_tray_menu_event(const std::string& item) {
    auto app = handle();
    if (!app) return;
    if (item == "open") {
        toggle_window();
    } else if (item == "connect") {
        // The tray only asks the page; it does not change the VPN itself.
        app->emit("tray-toggle-vpn", nullptr);
    } else if (item == "speedtest" || item == "settings") {
        auto window = app->main_window();
        if (!window) return;
        window->show();
        window->focus();
        // The payload is the route, e.g. "settings" becomes "/settings".
        app->emit("tray-navigate", "/" + item);
    } else if (item == "quit") {
        // Ids not listed here are ignored.
        app->exit(0);
    }
}

void Tray::on_tray_icon_event(const webview::TrayEvent& event) {
    // A single left click opens the menu; only a left double click acts here.
    if (event.click == webview::TrayClick::Double && event.button == 1) toggle_window();
}

bool Tray::on_main_window_close_requested() {
    auto app = handle();
    auto window = app ? app->main_window() : nullptr;
    // When hide() fails, false lets the close go ahead.
    if (!window || !window->hide()) return false;
    set_window_visible_flag(false);
    app->emit("window-hidden", nullptr);
    return true;
}

void Tray::on_second_instance() {
    auto app = handle();
    auto window = app ? app->main_window() : nullptr;
    if (!window) return;
    window->show();
    window->unminimize();
    window->focus();
}

bool Tray::window_visible() const {
    return copy_of(visible_mutex_, window_visible_);
}

std::string Tray::language() const {
    return copy_of(language_mutex_, language_);
}

ConnectionCode Tray::connection_code() const {
    return copy_of(code_mutex_, code_);
}

bool Tray::has_tray() const {
    return copy_of(icon_mutex_, icon_) != nullptr;
}

}  // namespace qorb::app::shell

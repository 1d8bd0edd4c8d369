#pragma once
// The menu-bar tray, its texts in several languages, the status colour of the tray and window
// icons, and the window behaviour of a tray application (close hides, the tray shows and
// hides, a second launch brings the window forward).
//
// Locks: every slot has its own mutex. app_handle_ is the outer lock, held through
// rebuild_tray(); every other slot is taken only while no lock but app_handle_ is held and
// released before the next is taken, except that refresh_tray_texts() holds menu_items_ while
// it sets the five texts. No slot is taken while menu_items_ is held.
//
// There is no tray until rebuild_tray() finds an application handle, a non-empty language and
// texts for it; from then on it is never rebuilt, only its texts, icon and tooltip change.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/src/shell/app_handle.hpp"
#include "app/src/shell/status_icon.hpp"

namespace qorb::app::shell {

struct TrayTexts {
    std::string open;
    std::string minimize;
    std::string connect;
    std::string disconnect;
    std::string disconnect_from;
    std::string connect_with;
    std::string speedtest;
    std::string settings;
    std::string quit;

    bool operator==(const TrayTexts&) const = default;
};

inline constexpr std::string_view kTrayId = "qorb-tray";
inline constexpr std::string_view kCurrentLanguage = "current";

// The window item: the minimize text while the window is shown, else the open text.
std::string open_item_label(const TrayTexts& texts, bool window_visible);
// The VPN item: connected (code 2) offers to disconnect, any other code to connect; with a
// server name (even an empty one) the "...From"/"...With" text, a space and the name.
std::string connect_item_label(const TrayTexts& texts, ConnectionCode code,
                               const std::optional<std::string>& server);

class Tray {
  public:
    // Setup hook: the handle every build and repaint goes through.
    void set_app_handle(std::shared_ptr<AppHandle> handle);

    void register_tray_texts(const std::string& language, TrayTexts texts);
    void rebuild_tray();
    void refresh_tray_texts();
    void set_window_visible_flag(bool visible);

    // The bodies of the inline tray commands.
    void set_tray_connection_state(const std::string& state,
                                   const std::optional<std::string>& tooltip,
                                   const std::optional<std::string>& server);
    void set_tray_menu_texts(TrayTexts texts);  // `minimize` is taken from `open`
    void set_tray_language(const std::string& language);

    // Event handlers.
    void on_tray_menu_event(const std::string& item);
    void on_tray_icon_event(const webview::TrayEvent& event);
    // A close request of the main window: true cancels the close (the window was hidden).
    bool on_main_window_close_requested();
    void on_second_instance();

    // Read-outs for tests and the setup hook.
    bool window_visible() const;
    std::string language() const;
    ConnectionCode connection_code() const;
    bool has_tray() const;

  private:
    std::shared_ptr<AppHandle> handle() const;
    std::optional<TrayTexts> current_texts() const;
    void toggle_window();

    mutable std::mutex app_handle_mutex_;
    std::shared_ptr<AppHandle> app_handle_;
    mutable std::mutex icon_mutex_;
    std::shared_ptr<TrayIconHandle> icon_;
    mutable std::mutex menu_items_mutex_;
    std::shared_ptr<TrayMenuItems> menu_items_;
    mutable std::mutex translations_mutex_;
    std::map<std::string, TrayTexts, std::less<>> translations_;
    mutable std::mutex language_mutex_;
    std::string language_;
    mutable std::mutex code_mutex_;
    ConnectionCode code_ = 0;
    mutable std::mutex server_mutex_;
    std::optional<std::string> server_;
    mutable std::mutex visible_mutex_;
    bool window_visible_ = false;
};

}  // namespace qorb::app::shell

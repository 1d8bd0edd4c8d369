/*
 * Starts the wired services and hands the tray its handle before the main window is looked up, so
 * those steps happen even when the window is missing.
 */
#include "app/src/shell/setup.hpp"

#include "app/src/shell/config.hpp"

namespace qorb::app::shell {

void setup_app(const Wiring& wiring, const Services& services, Tray& tray,
               std::shared_ptr<AppHandle> handle) {
    if (wiring.init_bundle_manager) wiring.init_bundle_manager(services);
    if (wiring.start_vpn_client) wiring.start_vpn_client(services);
    tray.set_app_handle(handle);

    auto window = services.app.window(config::kMainWindow.label);
    if (!window) return;
    // A startup_url that returns nothing leaves the page the window was created with.
    if (wiring.startup_url)
        if (auto url = wiring.startup_url()) window->navigate(*url);
    window->show();
    window->focus();
    tray.set_window_visible_flag(true);
}

}  // namespace qorb::app::shell

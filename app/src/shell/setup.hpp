#pragma once
// setup_app: run once on the main thread after the plug-in services are installed and the
// main window exists, before the event loop delivers its first event. In this order:
//   1. the bundle manager           (wiring.init_bundle_manager, when wired)
//   2-3. the VPN client and its two tasks (wiring.start_vpn_client, when wired; it spawns
//        them on the runtime and does not wait)
//   4. the tray's application handle
//   5. the window "main" (none: stop here)
//   6. start-up navigation          (wiring.startup_url, when wired)
//   7. show, then focus
//   8. the window-visible flag, true (which refreshes the tray texts, if there is a tray)
// See wiring.hpp for what the slots must do.
#include <memory>

#include "app/src/shell/app_handle.hpp"
#include "app/src/shell/tray.hpp"
#include "app/src/shell/wiring.hpp"
#include "platform/webview/app.hpp"

namespace qorb::app::shell {

void setup_app(const Wiring& wiring, const Services& services, Tray& tray,
               std::shared_ptr<AppHandle> handle);

}  // namespace qorb::app::shell

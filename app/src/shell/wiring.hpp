#pragma once
// How the application's libraries plug into the shell. Read this before wiring a library in.
//
// The shell (entry, run, setup hook, dispatcher, tray) owns the order of start-up; each
// library contributes through one wire_* function in a file of its own in this folder, which
// that library's authors edit (and whose CMake target they add to src/shell/CMakeLists.txt):
//
//   wire_vpn.cpp        app/src/vpn         VPN client + the VPN and installation commands
//   wire_ota.cpp        app/src/ota         bundle manager, "ota" scheme, bundle commands
//   wire_speedtest.cpp  app/src/speedtest   speed-test commands and tcp_ping
//   wire_plugins.cpp    platform/webview/plugins   the page's plug-in services
//
// What a library can contribute (fill only what it owns; the rest stays empty):
//
// (a) Task commands: `wiring.tasks["vpn_connect"] = my_command;` where my_command is an
//     app::TaskCommand (app/src/core/command.hpp): a coroutine taking the CommandCall (name and
//     JSON object of arguments) and returning the Outcome (the JSON value, or the error text
//     the page's promise is rejected with). Decode arguments first with app::argument<T>(call,
//     "key"); its error text is the framework's argument error. The dispatcher runs it on the
//     runtime's workers and answers the page with the outcome. Only names of the command table
//     (command_table.hpp) are ever dispatched; a table name without a task is "not found".
//
// (b) Events: `services.events` is the EventSink (app/src/core/events.hpp) that emits to the
//     page from any thread; capture it (it lives until the runtime has stopped). Tests use
//     RecordingEventSink instead.
//
// (c) Setup-hook slots, run once on the main thread in this order (setup.hpp):
//       init_bundle_manager(services)   first (bundle manager; may end the process on its
//                                         fatal errors)
//       start_vpn_client(services)      then (create the client, spawn the one
//                                         "not connected" announcement, then the connection
//                                         task, on services.executor; do not wait)
//       startup_url()                   last: the address the main window starts at, or
//                                         nothing to keep the embedded front-end; may block
//                                         (bundle reset)
//     and `ota_scheme`, the handler of the "ota" scheme, registered before any window exists
//     (answer HTML with config::kContentSecurityPolicy as "Content-Security-Policy").
//
// (e) Release slots, run once on the main thread when the event loop has ended, after the
//     runtime's threads have stopped and before the runtime is destroyed:
//       release_bundle_manager(), release_vpn_client()
//     Each drops the process-wide object its library made in the setup hook. Such an object
//     is bound to the runtime (its channels and timers live in the runtime's services), so it
//     must never be left to a static destructor, which runs after the runtime is gone.
//
// (d) Plug-in services: wire_plugins fills PluginServices with webview::Plugin values; the
//     shell installs them in this order: the core groups (app, event, window, webview, path,
//     image, resources, menu, tray), http, the "ota" scheme, notification, shell, updater,
//     process, os, fs, single instance (the shell's own), autostart. Their commands are named
//     "plugin:<service>|<command>"; only those of config::plugin_permissions() reach them.
//     PluginServices::release is their release slot, run first of the slots in (e): the
//     services' HTTP clients and the page's open resources are bound to the runtime too, while
//     the App that holds the services outlives it.
//
// Main-thread-only things (windows, the App) are reached through services.app on the main
// thread, or by posting there (platform/webview/main_loop.hpp).
#include <asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/src/core/command.hpp"
#include "app/src/core/events.hpp"
#include "platform/webview/app.hpp"
#include "platform/webview/plugin.hpp"
#include "platform/webview/scheme.hpp"

namespace qorb::app::shell {

struct Services {
    EventSink& events;               // to every page; any thread
    asio::any_io_executor executor;  // the runtime's worker threads
    webview::App& app;               // main thread only
    // Ends the event loop; the process then exits with `status`. Any thread.
    std::function<void(int status)> exit;
};

struct Wiring {
    std::map<std::string, TaskCommand, std::less<>> tasks;
    std::function<void(const Services&)> init_bundle_manager;
    std::function<void(const Services&)> start_vpn_client;
    std::function<std::optional<std::string>()> startup_url;
    webview::SchemeHandler ota_scheme;
    std::function<void()> release_bundle_manager;
    std::function<void()> release_vpn_client;
};

struct PluginServices {
    std::vector<webview::Plugin> core;  // app, event, window, webview, path, image, resources,
                                        // menu, tray
    webview::Plugin http{"http", {}};
    webview::Plugin notification{"notification", {}};
    webview::Plugin shell{"shell", {}};
    webview::Plugin updater{"updater", {}};
    webview::Plugin process{"process", {}};
    webview::Plugin os{"os", {}};
    webview::Plugin fs{"fs", {}};
    webview::Plugin autostart{"autostart", {}};
    std::function<void()> release;
};

void wire_vpn(Wiring& wiring, const Services& services);
void wire_ota(Wiring& wiring, const Services& services);
void wire_speedtest(Wiring& wiring, const Services& services);
void wire_plugins(PluginServices& plugins, const Services& services);

// Everything the libraries contribute, collected in the order above.
Wiring wire_all(const Services& services);

}  // namespace qorb::app::shell

/*
 * Registers the page-facing plug-in services on a Host. install_core installs the nine
 * window-level services, and install_all installs the eight system services and then the core
 * ones. plugin turns one service name into a Plugin whose callback runs that service's installer
 * on a host it holds.
 */
#include <map>
#include <stdexcept>

#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {

void install_core(Host& host) {
    install_event(host);
    install_app(host);
    install_window(host);
    install_webview(host);
    install_path(host);
    install_image(host);
    install_menu(host);
    install_tray(host);
    install_resources(host);
}

void install_all(Host& host) {
    install_http(host);
    install_notification(host);
    install_shell(host);
    install_updater(host);
    install_process(host);
    install_os(host);
    install_fs(host);
    install_autostart(host);
    install_core(host);
}

// The lookup is exact and case-sensitive. For example, "fs" selects install_fs and "core" selects
// all nine core installers, while any other name throws std::invalid_argument before a Plugin is
// built.
Plugin plugin(std::shared_ptr<Host> host, const std::string& name) {
    static const std::map<std::string, void (*)(Host&)> services{
        {"core", install_core},       {"event", install_event},
        {"app", install_app},         {"window", install_window},
        {"webview", install_webview}, {"path", install_path},
        {"image", install_image},     {"menu", install_menu},
        {"tray", install_tray},       {"resources", install_resources},
        {"http", install_http},       {"notification", install_notification},
        {"shell", install_shell},     {"updater", install_updater},
        {"process", install_process}, {"os", install_os},
        {"fs", install_fs},           {"autostart", install_autostart},
    };
    const auto it = services.find(name);
    if (it == services.end()) throw std::invalid_argument("no plug-in service " + name);
    // The callback owns the host through its shared_ptr, so the host lives as long as the Plugin
    // does. The App argument is ignored, and nothing is installed until the callback runs.
    return Plugin{name, [host = std::move(host), install = it->second](App&) { install(*host); }};
}

}  // namespace qorb::webview::plugins

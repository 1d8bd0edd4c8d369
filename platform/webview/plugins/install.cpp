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

}  // namespace qorb::webview::plugins

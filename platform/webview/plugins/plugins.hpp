#pragma once
// The page's plug-in services. Each service registers its commands, named
// "plugin:<service>|<command>", on the App; its page contract (arguments, answers, refusals)
// is written at the top of its own file in this folder.
//
// Use (main thread, before the first window is created): one Host for all services, then
// each service installed in the application's order, either directly
//
//   auto host = std::make_shared<webview::plugins::Host>(app, webview::plugins::PluginOptions{
//       .executor = runtime.executor(),
//       .updater = {.endpoint = ..., .public_key = ...}});
//   webview::plugins::install_http(*host);
//   webview::plugins::install_notification(*host); ...
//
// or as webview::Plugin values (plugin(host, "http") installs install_http) for a builder that
// installs them itself. The Host lives as long as the App's commands: each command holds it.
// install_all() installs every service in the application's order, for a program without
// schemes of its own between them. Which commands the page may call is the permission
// table's decision, not the services'.
#include "platform/webview/plugin.hpp"
#include "platform/webview/plugins/host.hpp"

namespace qorb::webview::plugins {

void install_event(Host& host);
void install_app(Host& host);
void install_window(Host& host);
void install_webview(Host& host);
void install_path(Host& host);
void install_os(Host& host);
void install_http(Host& host);
void install_shell(Host& host);
void install_process(Host& host);
void install_notification(Host& host);
void install_fs(Host& host);
void install_autostart(Host& host);
void install_updater(Host& host);
void install_image(Host& host);
void install_menu(Host& host);
void install_tray(Host& host);
void install_resources(Host& host);

// event, app, window, webview, path, image, menu, tray, resources: the framework's own groups.
void install_core(Host& host);
void install_all(Host& host);

// The service of that name ("http", "fs", ...; "core" for the framework's own groups) as a
// Plugin whose install ignores the App it is given and installs on the Host's. An unknown
// name is a programming fault (std::invalid_argument).
Plugin plugin(std::shared_ptr<Host> host, const std::string& name);

}  // namespace qorb::webview::plugins

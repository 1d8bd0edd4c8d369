#pragma once
// The page's plug-in services. Each service registers its commands, named
// "plugin:<service>|<command>", on the App; its page contract (arguments, answers, refusals)
// is written at the top of its own file in this folder.
//
// Use (main thread, before the first window is created; the Host lives as long as the App):
//
//   auto host = std::make_shared<webview::plugins::Host>(app, webview::plugins::PluginOptions{
//       .executor = runtime.executor(),
//       .updater = {.endpoint = ..., .public_key = ...}});
//   webview::plugins::install_http(*host);
//   ... the application's own schemes ...
//   webview::plugins::install_notification(*host);
//   webview::plugins::install_shell(*host);
//   webview::plugins::install_updater(*host);
//   webview::plugins::install_process(*host);
//   webview::plugins::install_os(*host);
//   webview::plugins::install_fs(*host);
//   webview::plugins::install_autostart(*host);
//   webview::plugins::install_core(*host);   // event, app, window, webview, path, image,
//                                            // menu, tray, resources
//
// install_all() does all of these in that order, for a program without schemes of its own
// between them. Which of the commands the page may call is the permission table's decision,
// not the services'.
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

}  // namespace qorb::webview::plugins

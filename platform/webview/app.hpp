#pragma once
// The web-view application: custom schemes, the page's commands and the windows. Pages served
// from the registered schemes are trusted and reach the commands; any other page is not.
//
//   webview::init();
//   webview::App app;
//   app.register_scheme("qorb", webview::asset_scheme_handler(qorb::embedded::frontend()));
//   app.commands().add("ping", [](webview::Invocation call) { call.responder.resolve("pong"); });
//   auto window = app.create_window({.label = "main", .url = "qorb://localhost/"});
//   webview::run();
//
// Main thread only, except emit(). Schemes are registered before the first window is created.
// The App outlives its windows' use.
//
// What a trusted page sees:
//   window.__QORB__.invoke(name, args)  -> Promise; resolves with the command's JSON value or
//                                          rejects with its error text. `args` is an object.
//   window.__QORB__.listen(event, cb)   -> unlisten function; cb({event, payload}) for every
//                                          emit(event, payload), in the order emitted.
// Injected scripts are not subject to the page's content security policy.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/webview/commands.hpp"
#include "platform/webview/scheme.hpp"
#include "platform/webview/window.hpp"

namespace qorb::webview {

// Automation lets a WebDriver session (WebKitWebDriver) drive the windows. Only a program
// started by the driver, with its own automation flag, turns it on; never by default.
struct AppOptions {
    bool automation = false;
    std::string name;  // the session's browserName; the program's name
    std::string version;
    // Where the pages' storage (local storage, databases, cookies) and the caches are kept;
    // the program makes these folders and keeps them private. Both empty: in memory only,
    // gone at exit.
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
};

class App {
  public:
    explicit App(AppOptions options = {});
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // `trusted`: pages of this scheme may use the bridge.
    void register_scheme(const std::string& scheme, SchemeHandler handler, bool trusted = true);
    Commands& commands();
    // Started by a WebDriver session (the driver may inspect and drive the pages).
    bool automation() const;

    std::shared_ptr<Window> create_window(WindowOptions options);
    std::shared_ptr<Window> window(std::string_view label) const;

    // To every window's page. Any thread.
    void emit(std::string_view event, const nlohmann::ordered_json& payload);

    struct Impl;

  private:
    std::shared_ptr<Impl> impl_;  // shared with emissions queued from other threads
};

}  // namespace qorb::webview

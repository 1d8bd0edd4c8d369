#pragma once
// What App and Window share inside the library; not part of the public interface.
#include <webkit2/webkit2.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/webview/commands.hpp"
#include "platform/webview/window.hpp"

namespace qorb::webview {

// The parts of the App every window's bridge needs; lives as long as the longest holder.
struct BridgeContext {
    WebKitWebContext* web_context = nullptr;
    std::vector<std::string> trusted_schemes;
    Commands commands;
    bool automation = false;  // every web view is then made controllable by the driver
};

struct Window::Impl {
    std::shared_ptr<BridgeContext> bridge;
    std::string label;
    std::vector<std::string> schemes;  // what the window may show; empty: anything
    GtkWidget* window = nullptr;       // null once the window has been closed for good
    WebKitWebView* view = nullptr;
    std::function<CloseDecision()> close_hook;
    std::function<void(const std::string&)> load_hook;
    // Events emitted while a page is still loading wait here for it (its listeners are not
    // there yet) and are handed over, in order, once it has loaded.
    bool page_loaded = false;
    std::deque<std::string> held_events;

    ~Impl();
};

std::shared_ptr<Window::Impl> create_window_impl(std::shared_ptr<BridgeContext> bridge,
                                                 const WindowOptions& options);

}  // namespace qorb::webview

#pragma once
// GUI tests run against their own virtual display: one Xvfb per test process, started before
// the first test and ended by its pid after the last. Waits are bounded conditions on the main
// loop, never sleeps.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/webview/window.hpp"

namespace qorb::webview::testing {

using namespace std::chrono_literals;

// Iterates the main loop until `done` holds or `limit` passes; returns done().
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s);

// Evaluates a script in the page and waits for its JSON result (nullopt on error or time-out).
std::optional<std::string> evaluate(Window& window, const std::string& script,
                                    std::chrono::milliseconds limit = 10s);

// Navigates (when `url` is not empty) and waits for the main frame to finish loading.
bool wait_for_load(Window& window, const std::string& url, std::chrono::milliseconds limit = 15s);

// Writes what the web view shows to a PNG file; false when the engine gives no snapshot.
bool snapshot(Window& window, const std::string& png_path);

}  // namespace qorb::webview::testing

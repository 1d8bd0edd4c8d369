#pragma once
// The application's start-up: crash reporting, the web-view application with its plug-in
// services in order, the "ota" scheme, the setup hook, the window-event hook and the command
// dispatcher, the context built on a thread with an 8 MiB stack, then the event loop on the
// main thread until the application exits.
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace qorb::app::shell {

// The driver's launch flag: the only way to let a WebDriver session drive the window, and
// honoured only when the driver's inspector address is in the environment.
inline constexpr std::string_view kAutomationFlag = "--automation";

struct RunOptions {
    std::vector<std::string> args;  // handed to the first instance by a second launch
    bool automation = false;
};

// Main thread only; called once. Returns the exit status requested through the application
// (0 when the event loop simply ends).
int run(runtime::Runtime& runtime, const RunOptions& options);

// The release name crash reports carry: "qorb@0.9.2".
const std::string& app_release_name();

}  // namespace qorb::app::shell

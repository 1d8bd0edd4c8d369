#pragma once
// The application's start-up: crash reporting, the web-view application with its plug-in
// services in order, the "ota" scheme, the setup hook, the window-event hook and the command
// dispatcher, the context built on a thread with an 8 MiB stack, then the event loop on the
// main thread until the application exits.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/crash/crash.hpp"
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
// (0 when the event loop simply ends). The runtime ends inside: once the event loop has
// returned, its threads stop, the process-wide objects bound to it are released, and then it
// is destroyed, while the window and the page still exist.
int run(std::unique_ptr<runtime::Runtime> runtime, const RunOptions& options);

// The release name crash reports carry: "qorb@0.9.2".
const std::string& app_release_name();

// The crash reporter's settings, when crash reporting is to start: the setting allows it and the
// destination variable (`variable`, null when unset) is set and valid Unicode. An empty or
// malformed destination still starts a reporter that sends nothing. The environment name is
// left to the reporter's own variable.
std::optional<crash::Options> crash_reporting_options(bool setting_enabled, const char* variable,
                                                      std::filesystem::path spool_dir);

// True for exactly `qorb --automation` started by the WebDriver driver, which names its
// inspector address in the environment (`inspector_server`, null when unset).
bool automation_requested(const std::vector<std::string>& args, const char* inspector_server);

}  // namespace qorb::app::shell

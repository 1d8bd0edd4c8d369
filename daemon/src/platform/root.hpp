#pragma once
// The privilege check before a mode runs, and self-elevation: a process that is not root
// re-runs its own command line through an AppleScript "do shell script ... with administrator
// privileges", which shows the system's password prompt, relays the re-run's output and ends
// with its outcome.
#include <asio.hpp>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/cli.hpp"
#include "platform/process/process.hpp"

namespace qorb::daemon::platform {

inline constexpr std::string_view kAllowUnsafe = "--allow-unsafe";
inline constexpr std::string_view kUi = "--ui";

bool is_root();
bool needs_root(CliMode mode);

// Can an administrator prompt be shown at all: "osascript -e return" exits with 0.
bool can_elevate_with_gui(process::Runner& runner);

// One argument as a shell word inside an AppleScript string literal. An argument holding a
// pattern that could end the literal and append AppleScript of its own becomes the empty word.
std::string sanitize_argument(std::string_view argument);

// The AppleScript that re-runs `args` (program name first, every "--ui" dropped) as root.
std::string elevation_script(std::span<const std::string> args);

// Runs the elevation and relays its output; yields the status to end the process with, or
// the error text when osascript could not be run.
std::expected<int, std::string> run_elevated(process::Runner& runner,
                                             std::span<const std::string> args);

// run_elevated, then ends the process with its status. Returns only on error.
std::expected<void, std::string> elevate_with_gui(process::Runner& runner,
                                                  std::span<const std::string> args);

// The whole check. Success lets the mode run; an error text is for the caller's ERROR line.
// `root` is is_root() outside of tests. Blocks (osascript), so keep it off runtime threads.
std::expected<void, std::string> check_privileges(CliMode mode, std::span<const std::string> args,
                                                  bool root, process::Runner& runner);

}  // namespace qorb::daemon::platform

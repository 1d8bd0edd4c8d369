#pragma once
// The command line of qorb-daemon: one mode per run, chosen by fixed precedence (help, then
// version, then the first mode option of the list), and the entry routine that sets up crash
// reporting, logging and the privilege check before running the mode.
#include <asio.hpp>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorb::daemon {

enum class CliMode {
    Install,
    Uninstall,
    StartService,
    StopService,
    IsInstalled,
    Status,
    Diagnose,
    Logs,
    CleanupAdapters,
    Daemon,
    Version,
    Help,
};

inline constexpr std::string_view kDaemonVersion = "0.9.2";
inline constexpr std::string_view kUnknownCommand =
    "Unknown command. Use --help to see available commands.";

// The help text, 34 lines each ended by a line feed.
extern const std::string_view kHelpText;

// Arguments include the program's name, which is matched like any other argument.
std::expected<CliMode, std::string> parse_args(std::span<const std::string> args);

// "qorb-daemon@0.9.2", composed once.
const std::string& daemon_release_name();

// Runs one pass of the program and yields its exit status. The elevated re-run ends the
// process itself instead of returning.
asio::awaitable<int> async_main(std::vector<std::string> args);

}  // namespace qorb::daemon

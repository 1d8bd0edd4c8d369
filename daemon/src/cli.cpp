/*
 * Picks one mode from the arguments, answers help and version at once, and otherwise starts crash
 * reporting, sets up logging, runs the privilege check on a blocking thread and then runs the
 * mode. Parsing order is fixed: help first, then version, then the first entry of the mode table
 * that appears anywhere in the arguments. Modes with a one-line outcome go through a table of
 * runners and success or failure texts. The remaining modes are answered by a switch. The crash
 * client lives in async_main's frame, so it stays up for the whole mode.
 */
#include "daemon/src/cli.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/settings.hpp"
#include "daemon/src/logging.hpp"
#include "daemon/src/modes.hpp"
#include "daemon/src/platform/root.hpp"
#include "platform/crash/crash.hpp"
#include "runtime/runtime.hpp"

namespace qorb::daemon {

// Written to stdout for --help, for a bare invocation, and after an unknown command, where the
// error line has already gone to stderr.
const std::string_view kHelpText =
    "QORB Daemon - WireGuard VPN management daemon\n"
    "\n"
    "USAGE:\n"
    "    qorb-daemon [COMMAND]\n"
    "\n"
    "COMMANDS:\n"
    "    --daemon            Run the daemon (listens for IPC connections)\n"
    "    --install           Install the daemon as a system service\n"
    "    --uninstall         Uninstall the daemon service\n"
    "    --start-service     Start the installed service\n"
    "    --stop-service      Stop the running service\n"
    "    --is-installed      Check if the service is installed (no root required)\n"
    "    --status            Show service and VPN status (no root required)\n"
    "    --diagnose          Run diagnostics (no root required)\n"
    "    --logs              View recent daemon logs (no root required)\n"
    "    --cleanup-adapters  Cleanup orphaned Wintun adapters (Windows only)\n"
    "    --version, -V       Show daemon version (no root required)\n"
    "    --help, -h          Show this help message\n"
    "\n"
    "NOTES:\n"
    "    Most commands require root/administrator privileges.\n"
    "    Only --is-installed, --version, and --help can run without elevated privileges.\n"
    "\n"
    "EXAMPLES:\n"
    "    # Install and start the service:\n"
    "    sudo qorb-daemon --install\n"
    "    sudo qorb-daemon --start-service\n"
    "\n"
    "    # Check installation status:\n"
    "    qorb-daemon --is-installed\n"
    "\n"
    "    # Run daemon directly (for debugging):\n"
    "    sudo qorb-daemon --daemon\n"
    "\n";

namespace {

// Log target for every line this file writes.
constexpr std::string_view kTarget = "qorb_daemon";

// First match in this order wins, wherever the option stands on the command line.
constexpr std::array<std::pair<std::string_view, CliMode>, 10> kModeOptions = {{
    {"--install", CliMode::Install},
    {"--uninstall", CliMode::Uninstall},
    {"--start-service", CliMode::StartService},
    {"--stop-service", CliMode::StopService},
    {"--is-installed", CliMode::IsInstalled},
    {"--status", CliMode::Status},
    {"--diagnose", CliMode::Diagnose},
    {"--logs", CliMode::Logs},
    {"--cleanup-adapters", CliMode::CleanupAdapters},
    {"--daemon", CliMode::Daemon},
}};

// Modes that only look at the system; they must leave no directory behind.
bool read_only(CliMode mode) {
    // A false here lets the crash client create its spool directory, which only modes that change
    // the system may do.
    switch (mode) {
        case CliMode::IsInstalled:
        case CliMode::Status:
        case CliMode::Diagnose:
        case CliMode::Logs:
        case CliMode::CleanupAdapters:
            return true;
        default:
            return false;
    }
}

// Crash reports wait in the data directory until the next start sends them. A read-only mode
// uses the spool directory only when it already exists.
std::unique_ptr<crash::Client> start_crash_reporting(CliMode mode) {
    // When no destination comes back, no client starts and the run continues without crash
    // reporting.
    auto destination = crash::destination_to_use(common::crash_reporting_enabled(),
                                                 std::getenv(crash::kDestinationVariable));
    if (!destination) return nullptr;
    crash::Options options{
        .destination = *destination,
        .release = daemon_release_name(),
        .environment = "production",
        .spool_dir = std::filesystem::path(common::Paths{}.data_dir()) / "crash-reports",
        .create_spool = !read_only(mode),
    };
    return crash::Client::start(std::move(options));
}

// Logs the mode's outcome line and yields the exit status.
int report(const ModeResult& result, std::string_view success, std::string_view failure) {
    // The exit status is 0 on success and 1 on failure. A failed install, for example, logs
    // "Installation failed: " directly followed by the error text.
    if (result) {
        log::info(kTarget, "{}", success);
        return 0;
    }
    log::error(kTarget, "{}{}", failure, result.error());
    return 1;
}

// Takes the arguments by value because it runs on another thread, from the copies the lambda in
// async_main captured.
std::expected<void, std::string> privilege_check(CliMode mode, std::vector<std::string> args) {
    return platform::check_privileges(mode, args, platform::is_root(), process::default_runner());
}

// The modes whose outcome is one line: what runs them, and the line for each outcome.
struct ReportedMode {
    CliMode mode;
    // A coroutine function with no arguments, so one table row can hold the install actions and
    // run_daemon alike.
    asio::awaitable<ModeResult> (*run)();
    std::string_view success;
    std::string_view failure;
};

// run_mode consults this table before its switch. A mode listed here never reaches the switch's
// own cases.
constexpr ReportedMode kReportedModes[] = {
    {CliMode::Install, install::install, "Installation completed successfully",
     "Installation failed: "},
    {CliMode::Uninstall, install::uninstall, "Uninstallation completed successfully",
     "Uninstallation failed: "},
    {CliMode::StartService, install::start_service, "Service started successfully",
     "Failed starting service: "},
    {CliMode::StopService, install::stop_service, "Service successfully stopped",
     "Failed stopping service: "},
    {CliMode::Daemon, run_daemon, "Daemon completed successfully", "Daemon failed: "},
};

asio::awaitable<int> run_mode(CliMode mode) {
    // A linear scan of five rows. The first row whose mode matches runs, and its result becomes
    // the exit status.
    for (const auto& reported : kReportedModes)
        if (reported.mode == mode)
            co_return report(co_await reported.run(), reported.success, reported.failure);
    // Every CliMode is named, including those already handled elsewhere, which only break and fall
    // through to the final co_return 0.
    switch (mode) {
        case CliMode::IsInstalled:
            if (common::is_daemon_installed()) {
                log::info(kTarget, "Daemon service is installed");
                co_return 0;
            }
            log::error(kTarget, "Daemon service is not installed");
            co_return 1;
        case CliMode::Status:
            co_await install::show_status();
            co_return 0;
        case CliMode::Diagnose:
            co_await install::run_diagnostics();
            co_return 0;
        case CliMode::Logs:
            co_await install::show_logs();
            co_return 0;
        case CliMode::CleanupAdapters:
            // On this build the mode always fails with exit status 1.
            log::error(kTarget, "Adapter cleanup is only available on Windows");
            co_return 1;
        case CliMode::Install:  // reported above
        case CliMode::Uninstall:
        case CliMode::StartService:
        case CliMode::StopService:
        case CliMode::Daemon:
        case CliMode::Version:  // answered before the runtime starts
        case CliMode::Help:
            break;
    }
    co_return 0;
}

}  // namespace

// Because the program's name is in args, a size of one means no options were given, and that
// counts as help.
std::expected<CliMode, std::string> parse_args(std::span<const std::string> args) {
    auto has = [&](std::string_view option) {
        return std::ranges::find(args, option) != args.end();
    };
    // --help or -h anywhere wins, even next to an unknown option. For example, {"qorb-daemon",
    // "--bogus", "-h"} gives Help rather than an error.
    if (args.size() <= 1 || has("--help") || has("-h")) return CliMode::Help;
    if (has("--version") || has("-V")) return CliMode::Version;
    // Table order decides, not position on the command line. For example, {"qorb-daemon",
    // "--status", "--install"} gives Install, because --install comes first in kModeOptions.
    for (const auto& [option, mode] : kModeOptions)
        if (has(option)) return mode;
    return std::unexpected(std::string(kUnknownCommand));
}

// Built on the first call under the language's guarantee for function-local statics. The returned
// reference stays valid for the rest of the program.
const std::string& daemon_release_name() {
    static const std::string name = fmt::format("qorb-daemon@{}", kDaemonVersion);
    return name;
}

asio::awaitable<int> async_main(std::vector<std::string> args) {
    auto parsed = parse_args(args);
    // The error and a blank line go to stderr, then the help text to stdout, and the run ends with
    // status 1. Write failures are ignored.
    if (!parsed) {
        (void)common::write_all(STDERR_FILENO, fmt::format("Error: {}\n", parsed.error()));
        (void)common::write_all(STDERR_FILENO, "\n");
        (void)common::write_all(STDOUT_FILENO, kHelpText);
        co_return 1;
    }
    CliMode mode = *parsed;
    // Help and version return before crash reporting, logging or the privilege check, so they need
    // no rights and touch no directory.
    if (mode == CliMode::Help) {
        (void)common::write_all(STDOUT_FILENO, kHelpText);
        co_return 0;
    }
    if (mode == CliMode::Version) {
        (void)common::write_all(STDOUT_FILENO, fmt::format("{}\n", kDaemonVersion));
        co_return 0;
    }

    // Held until this routine returns; its end flushes reports still being sent.
    std::unique_ptr<crash::Client> crash_client = start_crash_reporting(mode);

    // Runs after the crash client has started, so crash reporting already covers logging setup and
    // everything after it.
    setup_logging();

    // The check may wait on an administrator prompt: keep it off the runtime's threads.
    auto check = [mode, args] { return privilege_check(mode, args); };
    // The lambda holds its own copies of mode and args, so the blocking thread reads nothing from
    // this coroutine's frame.
    auto allowed = co_await runtime::blocking(runtime::BlockingKind::children, std::move(check));
    // A refused check logs its reason and ends the run with status 1 before the mode runs.
    if (!allowed) {
        log::error(kTarget, "{}", allowed.error());
        co_return 1;
    }

    // The crash client is destroyed when this routine returns, after the mode has finished.
    int status = co_await run_mode(mode);
    co_return status;
}

}  // namespace qorb::daemon

/*
 * Decides whether a command-line mode may run in this process, and otherwise re-runs the whole
 * command line as root through osascript. check_privileges is the entry: it returns early for
 * --allow-unsafe, for modes that need no root and for root itself. Otherwise it tries GUI
 * elevation, which either ends this process with the re-run's status or returns an error.
 * sanitize_argument and elevation_script build the AppleScript, and run_elevated relays the
 * re-run's output before elevate_with_gui exits.
 */
#include "daemon/src/platform/root.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>

#include "common/debug_text.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace qorb::daemon::platform {
namespace {

constexpr std::string_view kTarget = "qorb_daemon";
constexpr std::string_view kRootTarget = "qorb_daemon::platform::root";

// Each could close the AppleScript string literal and continue with script of its own.
constexpr std::array<std::string_view, 5> kDangerousPatterns = {
    "\" with", "\" without", "\"; ", "\"&", "\"\n",
};

// ASCII-only folding: only 'A'..'Z' change, and bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    });
    return out;
}

// Scans left to right and skips past each replacement, so inserted text is never matched again,
// e.g. replacing "'" in "a'b" yields a'\''b in one pass.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        if (s.substr(i).starts_with(from)) {
            out += to;
            i += from.size();
        } else {
            out.push_back(s[i++]);
        }
    }
    return out;
}

bool has_arg(std::span<const std::string> args, std::string_view flag) {
    return std::ranges::find(args, flag) != args.end();
}

}  // namespace

bool is_root() {
    return ::geteuid() == 0;
}

bool needs_root(CliMode mode) {
    switch (mode) {
        case CliMode::IsInstalled:
        case CliMode::Status:
        case CliMode::Diagnose:
        case CliMode::Logs:
        case CliMode::Help:
        case CliMode::Version:
            return false;
        default:
            return true;
    }
}

bool can_elevate_with_gui(process::Runner& runner) {
    auto out = runner.run({.program = "osascript", .args = {"-e", "return"}});
    return out && out->success();
}

std::string sanitize_argument(std::string_view argument) {
    std::string folded = lower(argument);
    // The match is case-insensitive, so "\" WITH" is caught as well as "\" with".
    for (auto pattern : kDangerousPatterns) {
        if (folded.find(lower(pattern)) != std::string::npos) {
            log::warn(kRootTarget, "Potentially dangerous pattern in argument, sanitizing: {}",
                      common::debug_quoted(argument));
            return "''";
        }
    }
    // Shell single-quoting first; then the escapes that the AppleScript literal takes away again.
    std::string word = replace_all(argument, "'", "'\\''");
    // Backslashes are doubled after the quote step so that the backslash that step inserts is
    // escaped too; reversing the two would leave it bare for AppleScript to consume.
    word = replace_all(word, "\\", "\\\\");
    word = replace_all(word, "\"", "\\\"");
    return "'" + word + "'";
}

std::string elevation_script(std::span<const std::string> args) {
    std::string command;
    for (const auto& arg : args) {
        if (arg == kUi) continue;
        if (!command.empty()) command.push_back(' ');
        command += sanitize_argument(arg);
    }
    return fmt::format("do shell script \"{}\" with administrator privileges", command);
}

std::expected<int, std::string> run_elevated(process::Runner& runner,
                                             std::span<const std::string> args) {
    process::Invocation inv{.program = "osascript", .args = {"-e", elevation_script(args)}};
    auto out = runner.run(inv);
    if (!out)
        return std::unexpected(fmt::format("Failed to execute with osascript: {}", out.error()));
    if (!out->wait_error.empty())
        return std::unexpected(
            fmt::format("Failed to wait for osascript process: {}", out->wait_error));
    // Flushes this process's buffered output before writing straight to the descriptor, so earlier
    // text still comes first.
    std::fflush(stdout);
    if (!out->out.empty()) (void)common::write_all(STDOUT_FILENO, common::lossy_utf8(out->out));
    // A re-run that a signal ended has nothing of its own to say why.
    out->err = common::lossy_utf8(out->err);
    std::string err = process::failure_reason("osascript", *out);
    // A signal-ended re-run gets a line feed so its reason does not run into the shell prompt.
    if (out->signalled() && !err.ends_with('\n')) err.push_back('\n');
    if (!err.empty()) (void)common::write_all(STDERR_FILENO, err);
    // The exact failing status is collapsed: any failure gives 1.
    return out->success() ? 0 : 1;
}

std::expected<void, std::string> elevate_with_gui(process::Runner& runner,
                                                  std::span<const std::string> args) {
    auto status = run_elevated(runner, args);
    if (!status) return std::unexpected(status.error());
    // The re-run did the work and reported it; nothing of this process may run after it.
    std::fflush(stdout);
    // _exit skips stdio flushing and atexit handlers, so both streams are flushed by hand first.
    std::fflush(stderr);
    ::_exit(*status);
}

std::expected<void, std::string> check_privileges(CliMode mode, std::span<const std::string> args,
                                                  bool root, process::Runner& runner) {
    // Checked before anything else, so --allow-unsafe skips the check even for modes that need
    // root.
    bool allow_unsafe = has_arg(args, kAllowUnsafe);
    if (allow_unsafe) {
        log::warn(kTarget, "Running with --allow-unsafe: skipping privilege check");
        return {};
    }
    if (!needs_root(mode) || root) return {};
    // With --ui the prompt is attempted without first probing osascript.
    if (has_arg(args, kUi) || can_elevate_with_gui(runner)) {
        auto elevated = elevate_with_gui(runner, args);
        if (!elevated) return std::unexpected(elevated.error());
    }
    if (can_elevate_with_gui(runner))
        return std::unexpected(std::string(
            "Insufficient privileges and GUI elevation failed. Try: sudo ./qorb-daemon or install "
            "as LaunchDaemon."));
    return std::unexpected(
        std::string("Insufficient privileges. Run as root (sudo) or install as LaunchDaemon."));
}

}  // namespace qorb::daemon::platform

/*
 * Builds the daemon install, update and removal scripts from InstallPaths, quoting each path as a
 * single shell word. It wraps them in a `do shell script … with administrator privileges`
 * statement and runs that through osascript on an injectable process runner. run_statement sorts
 * each run into ran, cancelled, failed or not started, and failure_text turns those into command
 * errors. install_commands copies one InstallContext into every command it returns.
 */
#include "app/src/vpn/service_install.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <variant>

#include "app/src/core/semver.hpp"
#include "common/paths.hpp"
#include "common/utf8.hpp"

namespace qorb::app::vpn {
namespace {

using Json = nlohmann::ordered_json;

// For example, replacing ' with '\'' turns a'b into a'\''b.
std::string replace_all(std::string_view text, char from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == from)
            out += to;
        else
            out.push_back(c);
    }
    return out;
}

// How one run of an administrator statement ended.
struct Ran {};
struct Cancelled {};
struct ScriptFailed {
    std::string text;
};
struct NotStarted {
    std::string text;
};
using StatementOutcome = std::variant<Ran, Cancelled, ScriptFailed, NotStarted>;

process::Runner& runner_of(const InstallContext& context) {
    // A null runner falls back to the default runner.
    return context.runner ? *context.runner : process::default_runner();
}

asio::awaitable<StatementOutcome> run_statement(process::Runner& runner, std::string statement) {
    process::Invocation inv{.program = "osascript", .args = {"-e", std::move(statement)}};
    auto out = co_await runner.run_async(std::move(inv));
    // NotStarted means the process could not be run at all.
    if (!out) co_return NotStarted{out.error()};
    if (out->success()) co_return Ran{};
    // A wait error is reported as it stands, before stderr is examined.
    if (!out->wait_error.empty()) co_return ScriptFailed{out->wait_error};
    out->err = common::lossy_utf8(out->err);
    // Either marker in stderr counts as the user cancelling; any other failure goes through
    // failure_reason.
    if (out->err.find("canceled") != std::string::npos ||
        out->err.find("-128") != std::string::npos)
        co_return Cancelled{};
    co_return ScriptFailed{process::failure_reason("osascript", *out)};
}

// The command's error text for an outcome that is not success; nothing when the script ran.
std::optional<std::string> failure_text(const StatementOutcome& outcome, const char* cancelled,
                                        const char* failed) {
    if (auto* e = std::get_if<NotStarted>(&outcome))
        return fmt::format("Failed to execute osascript: {}", e->text);
    if (std::holds_alternative<Cancelled>(outcome)) return std::string(cancelled);
    if (auto* e = std::get_if<ScriptFailed>(&outcome))
        return fmt::format(fmt::runtime(failed), e->text);
    return std::nullopt;
}

asio::awaitable<Outcome> update_daemon(InstallContext context) {
    const auto& paths = context.paths;
    if (!std::filesystem::exists(paths.bundled_daemon))
        co_return std::unexpected(
            fmt::format("Bundled daemon not found at {}. This may not be a standard installation.",
                        paths.bundled_daemon));
    // An existing service plist selects the update script; otherwise the install script runs.
    auto script =
        std::filesystem::exists(paths.service_plist) ? update_script(paths) : install_script(paths);
    auto statement = administrator_statement(script);
    auto outcome = co_await run_statement(runner_of(context), std::move(statement));
    if (auto failure = failure_text(outcome, "Authentication cancelled by user",
                                    "Failed to update daemon: {}"))
        co_return std::unexpected(std::move(*failure));
    // Waits for context.pause_after_update only after a successful script, before answering.
    asio::steady_timer pause(co_await asio::this_coro::executor, context.pause_after_update);
    co_await pause.async_wait(asio::use_awaitable);
    co_return Json("Daemon updated successfully");
}

asio::awaitable<Outcome> uninstall_app(InstallContext context) {
    // An injected home provider takes precedence over HOME.
    auto home = context.home ? context.home() : home_from_environment();
    if (!home) co_return std::unexpected(std::string("HOME environment variable not set"));
    auto& runner = runner_of(context);
    // As the user: the launch-at-login agent is not root's to unload.
    process::Invocation unload{.program = "launchctl",
                               .args = {"unload", launch_agent_path(*home)}};
    // The unload's result is ignored; uninstall goes on even if it fails.
    co_await runner.run_async(std::move(unload));
    auto statement = administrator_statement(removal_script(context.paths, *home));
    auto outcome = co_await run_statement(runner, std::move(statement));
    if (auto failure = failure_text(outcome, "cancelled", "Uninstall failed: {}"))
        co_return std::unexpected(std::move(*failure));
    // exit_app is called only after the removal script succeeded.
    if (context.exit_app) context.exit_app();
    co_return Json("Uninstalled");
}

Json version_result(std::string_view installed, std::string_view app) {
    auto older = compare_versions(installed, app);
    // The answer is compare_versions' value when it has one, and JSON null otherwise.
    return older ? Json(*older) : Json(nullptr);
}

asio::awaitable<Outcome> check_daemon_needs_update(InstallContext context) {
    auto running = co_await get_daemon_version(context.client);
    // A version from the running daemon wins, and the installed binary is not probed.
    if (running) co_return version_result(*running, context.app_version);
    if (!std::filesystem::exists(context.paths.installed_daemon)) co_return Json("not-installed");
    process::Invocation probe{.program = context.paths.installed_daemon, .args = {"--version"}};
    auto out = co_await runner_of(context).run_async(std::move(probe));
    // Both a failed start and a non-zero exit answer "unknown".
    if (!out || !out->success()) co_return Json("unknown");
    std::string text = common::lossy_utf8(out->out);
    const char* space = " \t\n\r\f\v";
    auto first = text.find_first_not_of(space);
    text = first == std::string::npos
               ? ""
               : text.substr(first, text.find_last_not_of(space) - first + 1);
    co_return version_result(text, context.app_version);
}

}  // namespace

InstallPaths InstallPaths::fixed() {
    const common::Paths service{};
    InstallPaths p;
    p.installed_daemon = service.daemon_binary_path();
    p.service_plist = service.launchd_plist_path();
    p.runtime_dir = service.socket_dir();
    p.data_dir = service.data_dir();
    return p;
}

std::string launch_agent_path(std::string_view home) {
    return fmt::format("{}/Library/LaunchAgents/QORB.plist", home);
}

std::string shell_word(std::string_view text) {
    // O'Brien becomes 'O'\''Brien': the quote closes, an escaped quote follows, and the quote
    // reopens.
    return "'" + replace_all(text, '\'', "'\\''") + "'";
}

std::string administrator_statement(const std::vector<std::string>& lines) {
    // Starts with a newline and ends each line with one.
    std::string script = "\n";
    for (const auto& line : lines) script += line + "\n";
    // Backslashes are doubled before quotes are escaped, so the backslash added for a quote is not
    // doubled: a"b\c becomes a\"b\\c.
    std::string literal = replace_all(replace_all(script, '\\', "\\\\"), '"', "\\\"");
    return fmt::format("do shell script \"{}\" with administrator privileges", literal);
}

std::vector<std::string> update_script(const InstallPaths& p) {
    // `|| true` makes the line succeed even when the service was not loaded.
    return {
        fmt::format("launchctl unload {} 2>/dev/null || true", shell_word(p.service_plist)),
        "sleep 1",
        fmt::format("cp {} {}", shell_word(p.bundled_daemon), shell_word(p.installed_daemon)),
        fmt::format("chmod 755 {}", shell_word(p.installed_daemon)),
        fmt::format("launchctl load {}", shell_word(p.service_plist)),
    };
}

std::vector<std::string> install_script(const InstallPaths& p) {
    return {
        fmt::format("cp {} {}", shell_word(p.bundled_daemon), shell_word(p.installed_daemon)),
        fmt::format("chmod 755 {}", shell_word(p.installed_daemon)),
        fmt::format("{} --install", shell_word(p.installed_daemon)),
    };
}

std::vector<std::string> removal_script(const InstallPaths& p, std::string_view home) {
    return {
        fmt::format("launchctl unload {} 2>/dev/null || true", shell_word(p.service_plist)),
        fmt::format("rm -f {}", shell_word(p.service_plist)),
        fmt::format("rm -f {}", shell_word(p.installed_daemon)),
        fmt::format("rm -rf {}", shell_word(p.runtime_dir)),
        fmt::format("rm -rf {}", shell_word(p.data_dir)),
        fmt::format("rm -f {}", shell_word(launch_agent_path(home))),
        fmt::format("rm -rf {}", shell_word(p.app_bundle)),
        "pkgutil --forget net.qorb.app 2>/dev/null || true",
    };
}

std::optional<std::string> home_from_environment() {
    const char* home = std::getenv("HOME");
    // A HOME that is not valid UTF-8 is treated as unset.
    if (!home || !common::valid_utf8(home)) return std::nullopt;
    return std::string(home);
}

std::vector<NamedCommand> install_commands(InstallContext context) {
    // Each command gets its own copy of the context and ignores the call's arguments.
    auto with = [context](auto body) -> TaskCommand {
        return [context, body](CommandCall) { return body(context); };
    };
    return {
        {"vpn_check_daemon_needs_update", with(check_daemon_needs_update)},
        {"vpn_start_daemon",
         [](CommandCall) -> asio::awaitable<Outcome> {
             co_return std::unexpected(std::string("vpn_start_daemon is only supported on Linux"));
         }},
        {"vpn_update_daemon", with(update_daemon)},
        {"vpn_uninstall_app", with(uninstall_app)},
    };
}

}  // namespace qorb::app::vpn

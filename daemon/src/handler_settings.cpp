// SetCrashReporting and the small program runner of the installation modes.
#include <system_error>

#include "common/log.hpp"
#include "common/settings.hpp"
#include "daemon/src/handler.hpp"
#include "daemon/src/tunnel/platform/network.hpp"
#include "runtime/runtime.hpp"

namespace qorb::daemon {

using transport::Response;

// Runs the settings write as a job on the runtime's pool for file work. If the write fails, the
// error code's message is logged and also returned, after a prefix, in the error response. If it
// succeeds, the response is an empty success.
asio::awaitable<Response> CommandHandler::set_crash_reporting(bool enabled) {
    // The application reads this file as the logged-in user: the writer makes it 0644 (it
    // holds nothing secret), and the data directory around it stays traversable.
    auto job = [file = files_.settings_file.string(), enabled] {
        return common::write_crash_reporting_setting(file, enabled);
    };
    // The job owns a copy of the path and the flag, so it stays valid on the pool thread. The
    // coroutine resumes with the job's result, so the handler's own thread never waits on the
    // disk.
    std::expected<void, std::error_code> written =
        co_await runtime::blocking(runtime::BlockingKind::files, std::move(job));
    if (!written) {
        std::string e = written.error().message();
        log::error(kHandlerTarget, "Failed to save crash reporting setting: {}", e);
        co_return Response::error("Failed to save setting: " + e);
    }
    log::debug(kHandlerTarget, "Crash reporting set to: {}", enabled);
    co_return Response::success();
}

// Runs a program with exactly two arguments and sorts failures into two kinds. If the program
// could not be run, the message names the description and the runner's error text goes in the
// second field. If it ran and failed, the description, the exit code or signal and the child's
// standard error are joined into one message with no second field.
std::expected<void, CommandError> run_command(std::string_view program, std::string_view arg1,
                                              std::string_view arg2, std::string_view description,
                                              process::Runner& runner) {
    process::Invocation inv{std::string(program), {std::string(arg1), std::string(arg2)}, {}, {}};
    std::expected<process::Output, std::string> out = runner.run(inv);
    if (!out)
        return std::unexpected(CommandError{
            fmt::format("Failed to execute command for: {}", description), out.error()});
    // Example: chmod exiting with 1 and printing "No such file" gives "set permissions on X failed
    // with exit code 1: No such file".
    if (!out->success()) {
        std::string outcome = out->signalled()
                                  ? std::string(process::kEndedBySignal)
                                  : fmt::format("failed with exit code {}", out->status);
        // The child's standard error is raw bytes, so it is converted lossily to text before going
        // into the message.
        return std::unexpected(CommandError{
            fmt::format("{} {}: {}", description, outcome, tunnel::platform::lossy_utf8(out->err)),
            std::nullopt});
    }
    return {};
}

}  // namespace qorb::daemon

// SetCrashReporting and the small program runner of the installation modes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/settings.hpp"
#include "common/utf8.hpp"
#include "daemon/src/handler.hpp"
#include "daemon/src/wireguard/platform/network.hpp"
#include "runtime/runtime.hpp"

namespace qorb::daemon {

using transport::Response;

namespace {

std::string os_error(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// The application reads this file as the logged-in user: it is world-readable on purpose,
// and holds nothing secret.
std::expected<void, std::string> write_settings(const std::filesystem::path& file, bool enabled) {
    if (auto made = common::ensure_dir(file.parent_path().string()); !made)
        return std::unexpected(made.error().message());
    std::string bytes = settings_file_bytes(enabled);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error(errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(os_error(err));
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fchmod(fd, 0644) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(os_error(err));
    }
    if (::close(fd) != 0) return std::unexpected(os_error(errno));
    return {};
}

}  // namespace

std::string settings_file_bytes(bool crash_reporting) {
    return common::settings_file_text(crash_reporting);
}

bool read_crash_reporting(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return true;
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return true;
    std::string text = std::move(content).str();
    if (!common::valid_utf8(text)) return true;
    auto config = common::parse_app_config(text);
    if (!config) {
        log::warn(common::CONFIG_LOG_TARGET, "Failed to parse config file {}: {}", file.string(),
                  config.error());
        return true;
    }
    return config->crash_reporting.value_or(true);
}

asio::awaitable<Response> CommandHandler::set_crash_reporting(bool enabled) {
    auto job = [file = files_.settings_file, enabled] { return write_settings(file, enabled); };
    std::expected<void, std::string> written = co_await runtime::blocking(std::move(job));
    if (!written) {
        log::error(kHandlerTarget, "Failed to save crash reporting setting: {}", written.error());
        co_return Response::error("Failed to save setting: " + written.error());
    }
    log::debug(kHandlerTarget, "Crash reporting set to: {}", enabled);
    co_return Response::success();
}

std::expected<void, CommandError> run_command(std::string_view program, std::string_view arg1,
                                              std::string_view arg2, std::string_view description,
                                              process::Runner& runner) {
    process::Invocation inv{std::string(program), {std::string(arg1), std::string(arg2)}, {}, {}};
    std::expected<process::Output, std::string> out = runner.run(inv);
    if (!out)
        return std::unexpected(CommandError{
            fmt::format("Failed to execute command for: {}", description), out.error()});
    if (!out->success()) {
        // The runner reports a death by signal as 128 + the signal's number.
        bool signalled = out->timed_out || (out->status > 128 && out->status <= 128 + 64);
        std::string code = signalled ? "None" : fmt::format("Some({})", out->status);
        return std::unexpected(
            CommandError{fmt::format("{} failed with exit code {}: {}", description, code,
                                     wireguard::platform::lossy_utf8(out->err)),
                         std::nullopt});
    }
    return {};
}

}  // namespace qorb::daemon

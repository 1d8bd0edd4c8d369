#include "platform/webview/plugins/updater/install.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qorb::webview::plugins::updater {
namespace {

std::unexpected<std::string> failure(std::string_view what, const std::filesystem::path& p) {
    return std::unexpected(
        fmt::format("failed to {} {}: {}", what, p.string(), std::strerror(errno)));
}

}  // namespace

std::expected<void, std::string> replace_executable(const std::filesystem::path& executable,
                                                    std::string_view content) {
    struct stat old {};
    if (::stat(executable.c_str(), &old) != 0) return failure("read", executable);
    std::string temp = executable.string() + ".update-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return failure("create a file beside", executable);
    const auto abandon = [&](std::string_view what) {
        auto error = failure(what, temp);
        ::close(fd);
        ::unlink(temp.c_str());
        return error;
    };
    if (::fchmod(fd, (old.st_mode & 07777) | S_IRWXU) != 0) return abandon("set the mode of");
    for (std::string_view rest = content; !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return abandon("write");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    if (::fsync(fd) != 0) return abandon("flush");
    if (::close(fd) != 0) {
        auto error = failure("close", temp);
        ::unlink(temp.c_str());
        return error;
    }
    if (::rename(temp.c_str(), executable.c_str()) != 0) {
        auto error = failure("replace", executable);
        ::unlink(temp.c_str());
        return error;
    }
    // The rename itself is only durable once the directory is flushed.
    const int dir = ::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace qorb::webview::plugins::updater

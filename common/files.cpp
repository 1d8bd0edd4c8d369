/*
 * Whole-file reading and writing on raw descriptors. read_file opens a file and hands its
 * descriptor to read_all. write_file_atomically writes a sibling temporary file through write_all,
 * flushes it with full_sync, renames it over the target and then syncs the directory. Failures
 * come back as std::error_code values built from errno right after the failing call.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qorb::common {
namespace {

// Must be called before anything else can change errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

}  // namespace

std::optional<std::string> read_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The descriptor is closed whether or not reading succeeded, and a read error ends as nullopt
    // just like an open error.
    auto content = read_all(fd);
    ::close(fd);
    if (!content) return std::nullopt;
    return std::move(*content);
}

std::expected<std::string, std::error_code> read_all(int fd) {
    std::string content;
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried. An empty file returns an empty string at the
        // first zero-length read.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) return content;
        content.append(chunk, static_cast<std::size_t>(n));
    }
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        // Nothing written and no error: a device that takes no more. Trying again would spin.
        if (n == 0) return std::unexpected(std::error_code(EIO, std::generic_category()));
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& path,
                                                        std::string_view bytes, mode_t mode) {
    std::filesystem::path temp = path;
    temp += ".tmp";
    const auto fail = [](WriteStep step, std::error_code error) {
        return std::unexpected(WriteFailure{step, error});
    };

    const int fd =
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(WriteStep::Temporary, last_error());
    std::expected<void, std::error_code> written;
    // Each step runs only if all earlier ones succeeded, so the first error is the one reported.
    if (::fchmod(fd, mode) != 0) written = std::unexpected(last_error());
    if (written) written = write_all(fd, bytes);
    if (written) written = full_sync(fd);
    // Close is always called, but its error counts only when nothing failed before it.
    if (::close(fd) != 0 && written) written = std::unexpected(last_error());
    if (!written) {
        ::unlink(temp.c_str());
        return fail(WriteStep::Temporary, written.error());
    }

    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const auto error = last_error();
        ::unlink(temp.c_str());
        return fail(WriteStep::Rename, error);
    }

    // The new content is in place once the rename returned; a directory that cannot be synced
    // (some file systems refuse) only weakens how well that survives a power loss.
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd >= 0) {
        (void)full_sync(dir_fd);
        ::close(dir_fd);
    }
    return {};
}

}  // namespace qorb::common

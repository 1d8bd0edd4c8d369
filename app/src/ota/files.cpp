#include "app/src/ota/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace qorb::app::ota {
namespace {

std::string errno_text(int err) {
    return error_text(std::error_code(err, std::generic_category()));
}

int flush_to_storage(int fd) {
#if defined(__APPLE__)
    // fsync only reaches the drive's cache there.
    return ::fcntl(fd, F_FULLFSYNC);
#else
    return ::fsync(fd);
#endif
}

}  // namespace

std::string error_text(const std::error_code& error) {
    return error.message();
}

std::expected<void, std::string> write_file(const std::filesystem::path& path,
                                            std::string_view bytes, Flush flush) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(errno_text(errno));
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_text(err));
        }
        written += static_cast<std::size_t>(n);
    }
    if (flush == Flush::ToStorage) {
        int rc;
        do {
            rc = flush_to_storage(fd);
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(errno_text(err));
        }
    }
    if (::close(fd) != 0) return std::unexpected(errno_text(errno));
    return {};
}

void remove_tree(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace qorb::app::ota

// On macOS fsync only reaches the drive's cache; F_FULLFSYNC asks the drive to persist.
#include <fcntl.h>

#include <cerrno>

#include "common/files.hpp"

namespace qorb::common {

std::expected<void, std::error_code> full_sync(int fd) {
    int rc;
    do {
        rc = ::fcntl(fd, F_FULLFSYNC);
    } while (rc == -1 && errno == EINTR);
    if (rc == -1) return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

}  // namespace qorb::common

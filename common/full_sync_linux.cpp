// Linux has no F_FULLFSYNC; fsync is its strongest flush to stable storage.
#include <unistd.h>

#include <cerrno>

#include "common/files.hpp"

namespace qorb::common {

std::expected<void, std::error_code> full_sync(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    return {};
}

}  // namespace qorb::common

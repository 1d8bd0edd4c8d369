// Linux has no F_FULLFSYNC; fsync is its strongest flush to stable storage.
#if defined(__linux__)
#include <unistd.h>

#include <cerrno>

#include "daemon/src/daemon_loop.hpp"

namespace qorb::daemon {

int flush_to_storage(int fd) {
    int rc;
    do {
        rc = ::fsync(fd);
    } while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace qorb::daemon

#endif  // __linux__

// On macOS fsync only reaches the drive's cache; F_FULLFSYNC asks the drive to persist.
#if defined(__APPLE__)
#include <fcntl.h>

#include <cerrno>

#include "daemon/src/daemon_loop.hpp"

namespace qorb::daemon {

int flush_to_storage(int fd) {
    int rc;
    do {
        rc = ::fcntl(fd, F_FULLFSYNC);
    } while (rc == -1 && errno == EINTR);
    return rc == -1 ? -1 : 0;
}

}  // namespace qorb::daemon

#endif  // __APPLE__

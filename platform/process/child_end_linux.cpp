// A pidfd (Linux 5.3 and later) polls readable once its process has ended.
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process/child_end.hpp"

namespace qorb::process {

std::expected<int, std::string> open_end_watch(pid_t child) {
    // glibc's pidfd_open has no C++ declaration in Debian 12's headers.
    const int fd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));  // close-on-exec
    if (fd >= 0) return fd;
    const int error = errno;
    // A pidfd is had even of a child that has ended and waits to be collected: one that is no
    // more was collected already (SIGCHLD ignored), and its end is now.
    if (error == ESRCH) {
        const int now = ::eventfd(1, EFD_CLOEXEC);
        if (now >= 0) return now;
    }
    return std::unexpected(std::string("pidfd_open: ") + std::strerror(error));
}

}  // namespace qorb::process

// macOS has no pipe2 and no closefrom action: the ends are marked close-on-exec right after
// creation, and a child started meanwhile by another thread does not keep them either, since
// every spawn asks for POSIX_SPAWN_CLOEXEC_DEFAULT.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/process/child_descriptors.hpp"

namespace qorb::process {

int open_pipe(int fds[2]) {
    if (::pipe(fds) != 0) return -1;
    for (int i = 0; i < 2; ++i) {
        if (::fcntl(fds[i], F_SETFD, FD_CLOEXEC) != 0) {
            const int error = errno;
            ::close(fds[0]);
            ::close(fds[1]);
            fds[0] = fds[1] = -1;
            errno = error;
            return -1;
        }
    }
    return 0;
}

// Every descriptor not set up by a file action is closed in the child, 0 to 2 included; the
// callers set those up themselves.
void close_other_descriptors(posix_spawn_file_actions_t&, posix_spawnattr_t& attr) {
    short flags = 0;
    posix_spawnattr_getflags(&attr, &flags);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
}

}  // namespace qorb::process

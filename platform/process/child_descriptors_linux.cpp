// Linux creates both ends close-on-exec in one call, and glibc closes a range in the child.
#include <fcntl.h>
#include <unistd.h>

#include "platform/process/child_descriptors.hpp"

namespace qorb::process {

int open_pipe(int fds[2]) {
    return ::pipe2(fds, O_CLOEXEC);
}

void close_other_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t&) {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace qorb::process

// macOS has no closefrom action: every spawn asks for POSIX_SPAWN_CLOEXEC_DEFAULT instead.

#include "platform/process/child_descriptors.hpp"

namespace qorb::process {

// Every descriptor not set up by a file action is closed in the child, 0 to 2 included; the
// callers set those up themselves.
void close_other_descriptors(posix_spawn_file_actions_t&, posix_spawnattr_t& attr) {
    short flags = 0;
    posix_spawnattr_getflags(&attr, &flags);
    posix_spawnattr_setflags(&attr, static_cast<short>(flags | POSIX_SPAWN_CLOEXEC_DEFAULT));
}

}  // namespace qorb::process

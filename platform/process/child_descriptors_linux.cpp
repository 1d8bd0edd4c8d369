// glibc closes a range of descriptors in the child.

#include "platform/process/child_descriptors.hpp"

namespace qorb::process {

void close_other_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t&) {
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}

}  // namespace qorb::process

#pragma once
// Which descriptors a child receives. Only what the spawn's own file actions set up may reach
// a child: the OSes differ in how that is asked for, so each has its own file.
#include <spawn.h>

namespace qorb::process {

// The child closes every descriptor from 3 upward that the file actions did not set up, so
// the caller's own sockets and files stay with the caller.
void close_other_descriptors(posix_spawn_file_actions_t& actions, posix_spawnattr_t& attr);

}  // namespace qorb::process

#pragma once
// A descriptor that becomes readable once a child process has ended, so that its end is
// awaited on the runtime like any socket, with no thread blocked in waitpid. It does not
// collect the child: the caller still does, once it is readable. Each OS asks for it
// differently (Linux: a pidfd; macOS: a kqueue watching the child's exit).
#include <sys/types.h>

#include <expected>
#include <string>

namespace qorb::process {

// The descriptor (close-on-exec, owned by the caller), or the system's error text. A child
// that has already been collected (with SIGCHLD ignored, the kernel does so itself) has ended:
// its descriptor is readable at once.
std::expected<int, std::string> open_end_watch(pid_t child);

}  // namespace qorb::process

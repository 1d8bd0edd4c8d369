// Running a piece of a test as an unprivileged user.
#pragma once

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace qorb::testkit {

inline constexpr uid_t kNobody = 65534;

// Runs `probe` in a child that has dropped to the user and group "nobody" (no supplementary
// groups); its exit status, 100 when the drop itself failed.
inline int as_nobody(const std::function<int()>& probe) {
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
            ::_exit(100);
        ::_exit(probe());
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

}  // namespace qorb::testkit

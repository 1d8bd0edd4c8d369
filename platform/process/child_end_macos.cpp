// A kqueue with the child's exit as its one event polls readable once the child has ended.
#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process/child_end.hpp"

namespace qorb::process {

std::expected<int, std::string> open_end_watch(pid_t child) {
    const int kq = ::kqueue();
    if (kq < 0) return std::unexpected(std::string("kqueue: ") + std::strerror(errno));
    ::fcntl(kq, F_SETFD, FD_CLOEXEC);
    struct kevent exit_event;
    EV_SET(&exit_event, child, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
    if (::kevent(kq, &exit_event, 1, nullptr, 0, nullptr) == 0) return kq;
    const int error = errno;
    // A child that has already ended (waiting to be collected, or collected already) can no
    // longer be watched: the watch is then an event that is there at once.
    if (error == ESRCH) {
        struct kevent now;
        EV_SET(&now, 1, EVFILT_USER, EV_ADD | EV_ONESHOT, NOTE_TRIGGER, 0, nullptr);
        if (::kevent(kq, &now, 1, nullptr, 0, nullptr) == 0) return kq;
    }
    ::close(kq);
    return std::unexpected(std::string("kevent: ") + std::strerror(error));
}

}  // namespace qorb::process

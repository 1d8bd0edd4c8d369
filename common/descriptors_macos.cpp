// macOS has neither pipe2, SOCK_CLOEXEC, accept4 nor MSG_NOSIGNAL: descriptors are marked
// close-on-exec right after creation (a child spawned meanwhile by another thread does not
// keep them either, since every spawn asks for POSIX_SPAWN_CLOEXEC_DEFAULT), and a socket
// carries SO_NOSIGPIPE from its creation on. LOCAL_PEERCRED gives a peer's xucred record (uid
// and group list), LOCAL_PEERPID its process id; a missing pid is not an error.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/ucred.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/descriptors.hpp"

namespace qorb::common {
namespace {

// Closes `fd` keeping errno; for the failure paths below.
int fail_closing(int fd) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
}

int close_on_exec(int fd) {
    if (fd < 0) return -1;
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return fail_closing(fd);
    return fd;
}

}  // namespace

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

int open_socket(int domain, int type, int protocol) {
    const int fd = close_on_exec(::socket(domain, type, protocol));
    if (fd < 0) return -1;
    const int on = 1;
    if (type == SOCK_STREAM && ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0)
        return fail_closing(fd);
    return fd;
}

int accept_connection(int listen_fd) {
    return close_on_exec(::accept(listen_fd, nullptr, nullptr));
}

ssize_t send_quietly(int fd, const void* data, std::size_t size) {
    return ::send(fd, data, size, 0);
}

std::expected<PeerCredentials, std::string> read_peer_credentials(int fd) {
    xucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_LOCAL, LOCAL_PEERCRED, &cred, &len) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    pid_t pid = 0;
    socklen_t pid_len = sizeof pid;
    (void)::getsockopt(fd, SOL_LOCAL, LOCAL_PEERPID, &pid, &pid_len);
    PeerCredentials out;
    out.pid = static_cast<std::uint32_t>(pid);
    out.uid = static_cast<std::uint32_t>(cred.cr_uid);
    out.gid = cred.cr_ngroups > 0 ? static_cast<std::uint32_t>(cred.cr_groups[0]) : 0;
    return out;
}

}  // namespace qorb::common

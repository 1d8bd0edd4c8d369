// Linux creates descriptors close-on-exec in the same call and has a per-call flag against SIGPIPE;
// SO_PEERCRED gives a peer's pid, uid and primary gid in one record.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/descriptors.hpp"

namespace qorb::common {

int open_pipe(int fds[2]) {
    return ::pipe2(fds, O_CLOEXEC);
}

int open_socket(int domain, int type, int protocol) {
    return ::socket(domain, type | SOCK_CLOEXEC, protocol);
}

int accept_connection(int listen_fd) {
    return ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
}

ssize_t send_quietly(int fd, const void* data, std::size_t size) {
    return ::send(fd, data, size, MSG_NOSIGNAL);
}

std::expected<PeerCredentials, std::string> read_peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    return PeerCredentials{static_cast<std::uint32_t>(cred.pid),
                           static_cast<std::uint32_t>(cred.uid),
                           static_cast<std::uint32_t>(cred.gid)};
}

}  // namespace qorb::common

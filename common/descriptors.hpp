#pragma once
// Descriptors that no child process inherits, sockets that never raise SIGPIPE, and who is at
// the other end of a Unix socket. The OSes ask for each differently, so each has its own file.
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace qorb::common {

// A pipe whose two ends are close-on-exec; 0, or -1 with errno set.
int open_pipe(int fds[2]);

// socket(2), close-on-exec, and on a stream socket a write to a closed peer fails with EPIPE
// instead of raising SIGPIPE (with send_quietly); -1 with errno set.
int open_socket(int domain, int type, int protocol);

// accept(2) of a connection that is close-on-exec; -1 with errno set.
int accept_connection(int listen_fd);

// send(2) on a socket of open_socket that fails with EPIPE rather than raising SIGPIPE.
ssize_t send_quietly(int fd, const void* data, std::size_t size);

// Who is at the other end of a connected Unix socket.
struct PeerCredentials {
    std::uint32_t pid = 0;  // 0 when the system does not report it
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;  // first group of the peer, 0 when it has none
};

// The peer's credentials, or the system's error text.
std::expected<PeerCredentials, std::string> read_peer_credentials(int fd);

}  // namespace qorb::common

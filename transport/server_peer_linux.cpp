// Peer credentials of a connected Unix socket on Linux: SO_PEERCRED gives pid, uid and the
// primary gid in one record.
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "transport/server.hpp"

namespace qorb::transport {

std::expected<PeerCredentials, std::string> read_peer_credentials(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    return PeerCredentials{static_cast<std::uint32_t>(cred.pid),
                           static_cast<std::uint32_t>(cred.uid),
                           static_cast<std::uint32_t>(cred.gid)};
}

}  // namespace qorb::transport

// Peer credentials of a connected Unix socket on macOS: LOCAL_PEERCRED gives the xucred
// record (uid and group list), LOCAL_PEERPID the process id. A missing pid is not an error.
#include <sys/socket.h>
#include <sys/ucred.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "transport/server.hpp"

namespace qorb::transport {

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

}  // namespace qorb::transport

#pragma once
// Removes what a connection installed on the host: the endpoint route, the resolver file and
// the tunnel routes, in that order. Every step runs even when an earlier one failed; failures
// are only logged, so running it twice (relay task and disconnect) is harmless.
#include <asio.hpp>
#include <string>
#include <vector>

#include "daemon/src/wireguard/environment.hpp"

namespace qorb::daemon::wireguard {

asio::awaitable<void> teardown_platform(TunnelEnvironment env, std::string endpoint,
                                        std::vector<std::string> allowed_ips,
                                        std::string interface_name);

}  // namespace qorb::daemon::wireguard

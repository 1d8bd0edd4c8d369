#pragma once
// Removes what a connection installed on the host: the endpoint route, the resolver file and
// the tunnel routes, in that order. Every step runs even when an earlier one failed; failures
// are only logged, so running it twice (relay task and disconnect) is harmless.
#include <asio.hpp>
#include <string>
#include <vector>

#include "daemon/src/tunnel/environment.hpp"
#include "daemon/src/tunnel/shared_cell.hpp"
#include "runtime/async_lock.hpp"

namespace qorb::daemon::tunnel {

// Set-up and teardown of the host's network never interleave, across all connection records.
runtime::AsyncMutex& host_network_lock();

// With `skip_when_retired` given, nothing is removed once that flag is set (checked under the
// host lock, so a replacement's set-up is either fully before or fully after this teardown).
asio::awaitable<void> teardown_platform(TunnelEnvironment env, std::string endpoint,
                                        std::vector<std::string> allowed_ips,
                                        std::string interface_name,
                                        Shared<bool> skip_when_retired = nullptr);

}  // namespace qorb::daemon::tunnel

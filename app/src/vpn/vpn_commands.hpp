#pragma once
// The seventeen commands through which the front-end drives the service. Sixteen send one
// Command through the VPN client and turn the answer into the value the page receives; the
// seventeenth, vpn_is_daemon_connected, only reads the connected flag.
//
// Every bridging command: decode the arguments (an argument error sends nothing), take the
// client ("VPN client not initialized" without one), send, then map the answer:
// - acknowledgement (connect, disconnect, set_config, the four settings): a success of any kind
//   gives the fixed result; an error answer rejects the call with the service's text unchanged,
//   so a Connect the service refused is never reported as connected.
// - query: a success with data of the expected kind gives its record; an error answer rejects
//   with the service's text; any other success rejects with "Unexpected response".
// A failure of send_command rejects with its text unchanged.
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/core/command.hpp"
#include "app/src/vpn/vpn_client.hpp"

namespace qorb::app::vpn {

// Where the commands find the client: get_vpn_client in the application, a test's own in tests.
using ClientSource = std::function<std::shared_ptr<VpnClient>()>;

// The seventeen, in the dispatcher's order.
std::vector<NamedCommand> vpn_commands(ClientSource source = get_vpn_client);

// The running service's version text, or the text the request failed with.
asio::awaitable<std::expected<std::string, std::string>> get_daemon_version(
    const ClientSource& source);

}  // namespace qorb::app::vpn

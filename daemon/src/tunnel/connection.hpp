#pragma once
// A connection record and its life: `connect` turns a TunnelConfig into a running tunnel
// (device, engine tunnel, endpoint route, tunnel routes, resolver file, relay task and
// handshake monitor); `disconnect` stops it and removes what it installed.
//
// The record is owned by the VPN state holder. Its four shared cells are also held by the
// relay task and the handshake monitor, which end by themselves once the state leaves
// Handshaking/Connected (the monitor) or becomes Disconnected or Error (the relay task).
#include <asio.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/tunnel/cells.hpp"
#include "daemon/src/tunnel/config.hpp"
#include "daemon/src/tunnel/environment.hpp"
#include "daemon/src/tunnel/tun_device.hpp"
#include "wireguard/async_tunnel.hpp"

namespace qorb::daemon::tunnel {

class WireGuardConnection {
  public:
    // State Disconnected, fresh statistics, no attempts, no device and no tunnel.
    explicit WireGuardConnection(TunnelConfig config, TunnelEnvironment env = {});

    const TunnelConfig config;
    const TunnelEnvironment env;
    ConnectionCells cells;
    // Present only while connect sets up; the relay task owns them afterwards.
    std::optional<TunDevice> device;
    std::optional<qorb::wireguard::AsyncTunnel> tunnel;
};

// Precondition: state Connecting, no device, no tunnel, no other connect on the record.
// Returns once the relay task and the handshake monitor run (state Handshaking).
asio::awaitable<std::expected<void, WireGuardError>> connect(WireGuardConnection& connection);

// Sets Disconnected, tears the host's network set-up down, forgets the handshake and drops
// any device or tunnel still in the record. Never fails.
asio::awaitable<std::expected<void, WireGuardError>> disconnect(WireGuardConnection& connection);

transport::VpnState get_state(const WireGuardConnection& connection);

// The device is tested before the tunnel.
std::expected<void, WireGuardError> check_resources(bool has_device, bool has_tunnel);

// One entry of `addresses` in CIDR form, with the texts connect reports for each fault.
std::expected<InterfaceAddress, WireGuardError> parse_interface_address(std::string_view entry);

}  // namespace qorb::daemon::tunnel

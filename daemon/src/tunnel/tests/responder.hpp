#pragma once
// The answering end of a tunnel of our own, for the tunnel's benchmark and system tests: the
// service's relay over a listening engine tunnel and a TUN device, configured as a WireGuard
// peer is (private key, listen port, the client's public key, pre-shared key, allowed IPs,
// tunnel address). Device and socket live in the network namespace of the thread that starts
// it; the relay runs on a thread of its own, as the service's does.
//
// It installs the device and the routes of its allowed IPs, which go with the device, and
// nothing else: the relay's own teardown is told to leave the host alone.
#include <fmt/format.h>

#include <asio.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "daemon/src/tunnel/connection.hpp"
#include "daemon/src/tunnel/relay.hpp"
#include "wireguard/async_tunnel.hpp"

namespace qorb::daemon::tunnel {

struct ResponderConfig {
    std::string private_key;  // base64, the responder's own
    std::uint16_t listen_port = 51820;
    std::string public_key;     // base64, the client's
    std::string preshared_key;  // base64
    std::vector<std::string> allowed_ips;
    std::string address;  // CIDR, e.g. "10.66.250.1/24"
    std::uint16_t mtu = 1420;
};

class Responder {
  public:
    // Creates the device and the listening socket on the calling thread, then adds the routes
    // and starts the relay on `ex`. Blocks until the routes are in place: never call it from a
    // thread of `ex`'s context.
    static std::expected<Responder, std::string> start(asio::any_io_executor ex,
                                                       const ResponderConfig& config,
                                                       TunnelEnvironment env = {}) {
        auto primary = parse_interface_address(config.address);
        if (!primary) return std::unexpected(primary.error().text());
        auto settings = tun_settings_for(*primary, config.mtu);
        if (!settings) return std::unexpected(settings.error().text());
        auto device = TunDevice::create(ex, *settings);
        if (!device) return std::unexpected("Failed to create TUN: " + device.error().message());
        qorb::wireguard::TunnelKeys keys{config.private_key, config.public_key,
                                         config.preshared_key};
        auto tunnel = qorb::wireguard::AsyncTunnel::create_listening(
            ex, keys, asio::ip::udp::endpoint(asio::ip::udp::v4(), config.listen_port));
        if (!tunnel) return std::unexpected(tunnel.error().text());

        const std::string name = device->name();
        auto routes = asio::co_spawn(ex, env.network().setup_routes(name, config.allowed_ips),
                                     asio::use_future)
                          .get();
        if (!routes) return std::unexpected("Routing setup failed: " + routes.error().text());

        auto cells = ConnectionCells::fresh(env.time().now());
        cells.retired->set(true);
        cells.state->set(transport::VpnState::handshaking());
        start_relay_task(ex, RelayParts{std::move(*device), std::move(*tunnel), std::string(),
                                        config.allowed_ips, name, cells, env});
        return Responder(std::move(cells), name);
    }

    const std::string& interface_name() const { return name_; }
    transport::VpnState state() const { return cells_.state->get(); }
    // The relay's statistics, refreshed from the engine once a second.
    TunnelStats stats() const { return cells_.stats->get(); }
    // The relay notices within one tick and closes device and socket.
    void stop() { cells_.state->set(transport::VpnState::disconnected()); }

  private:
    Responder(ConnectionCells cells, std::string name)
        : cells_(std::move(cells)), name_(std::move(name)) {}

    ConnectionCells cells_;
    std::string name_;
};

}  // namespace qorb::daemon::tunnel

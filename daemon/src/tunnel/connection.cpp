/*
 * Builds a tunnel for a connection record and tears it down again. connect validates the config
 * and parses every address, then creates the TUN device for the primary address, adds secondary
 * IPv6 addresses and creates the engine tunnel. Under the host network lock it protects the
 * endpoint's route and installs the tunnel routes and DNS. Only after that platform setup succeeds
 * are the device and tunnel stored in the record, the handshake cells armed and the monitor
 * spawned. Both objects then move into the relay task. disconnect sets Disconnected first, then
 * removes the host changes and clears the handshake cells.
 */
#include "daemon/src/tunnel/connection.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "daemon/src/tunnel/monitor.hpp"
#include "daemon/src/tunnel/relay.hpp"
#include "daemon/src/tunnel/teardown.hpp"
#include "runtime/runtime.hpp"

namespace qorb::daemon::tunnel {
namespace {

// kTunTarget is used only for the line that logs the device name the kernel assigned.
constexpr std::string_view kTarget = "qorb_daemon::wireguard";
constexpr std::string_view kTunTarget = "qorb_daemon::wireguard::tun_device";
using transport::VpnState;
using Failure = std::unexpected<WireGuardError>;

// Decimal digits with at most one leading '+', 0-255; the texts are the integer parser's.
std::expected<std::uint8_t, std::string> parse_prefix(std::string_view text) {
    // A lone "+" leaves digits empty while text is not empty, so it reports the invalid-digit
    // text. An empty text reports the empty-string text.
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    if (digits.empty())
        return std::unexpected(std::string(text.empty() ? "cannot parse integer from empty string"
                                                        : "invalid digit found in string"));
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return std::unexpected(std::string("invalid digit found in string"));
        // Clamping at 256 keeps long inputs from wrapping while still exceeding 255. For example,
        // "99999" stops at 256 and fails as too large, "+24" gives 24, and "0024" also gives 24.
        value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 256u);
    }
    if (value > 255) return std::unexpected(std::string("number too large to fit in target type"));
    return static_cast<std::uint8_t>(value);
}

// The v4 branch copies into a 4-byte array and the v6 branch into a 16-byte one, so octets() must
// return the length of the address's own family.
asio::ip::udp::endpoint to_endpoint(const common::SocketAddr& addr) {
    auto o = addr.ip.octets();
    if (addr.ip.is_v4()) {
        asio::ip::address_v4::bytes_type b;
        std::copy(o.begin(), o.end(), b.begin());
        return {asio::ip::address_v4(b), addr.port};
    }
    asio::ip::address_v6::bytes_type b;
    std::copy(o.begin(), o.end(), b.begin());
    return {asio::ip::address_v6(b), addr.port};
}

// Creates connect's TUN device for the primary address. Every failure is a TunError.
asio::awaitable<std::expected<TunDevice, TunError>> create_tun_device(WireGuardConnection& c,
                                                                      InterfaceAddress primary) {
    // An error from tun_settings_for is passed through unchanged. Only a failure to create the
    // device is rewrapped as InvalidConfig.
    auto settings = tun_settings_for(primary, c.config.mtu);
    if (!settings) co_return std::unexpected(settings.error());
    auto device = TunDevice::create(co_await asio::this_coro::executor, *settings);
    // The device layer's own text, not wrapped as an IO error of ours.
    if (!device)
        co_return std::unexpected(TunError::invalid_config(
            fmt::format("Failed to create TUN: {}", device.error().message())));
    // The kernel names the device; the name is known as soon as it exists.
    log::info(kTunTarget, "macOS assigned TUN interface: {}", device->name());
    // An IPv6 primary address is added by a separate command after the device exists, using the
    // name the kernel chose. A failure there is returned as an InvalidConfig TunError carrying the
    // platform error's text.
    if (primary.ip.is_v6()) {
        auto network = c.env.network();
        auto name = device->name();
        auto address = primary.ip.to_string();
        auto added = co_await network.configure_ipv6_address(std::move(name), std::move(address),
                                                             primary.prefix);
        if (!added) co_return std::unexpected(TunError::invalid_config(added.error().text()));
    }
    co_return std::move(*device);
}

// Connect's changes to the host: the endpoint's protected route, the tunnel routes, the
// resolver file.
asio::awaitable<std::expected<void, WireGuardError>> setup_platform(WireGuardConnection& c,
                                                                    std::string name) {
    // The host network lock is held for the whole body, so protection, routes and DNS are not
    // interleaved with another holder of the lock.
    runtime::LockGuard host = co_await host_network_lock().lock();
    auto network = c.env.network();
    auto endpoint = c.config.endpoint;
    auto protection = co_await network.protect_endpoint(std::move(endpoint));
    if (!protection) {
        log::error(kTarget, "Failed to protect endpoint (CRITICAL): {}", protection.error().text());
        // The message already begins with "Endpoint protection failed: ", and interface_setup's
        // text adds "Interface setup failed: " in front of it.
        co_return Failure(WireGuardError::interface_setup(
            fmt::format("Endpoint protection failed: {}", protection.error().text())));
    }
    // The config is const, so copies are made to be moved into the network calls.
    auto allowed = c.config.allowed_ips;
    auto interface = name;
    if (auto r = co_await network.setup_routes(std::move(interface), std::move(allowed)); !r) {
        log::error(kTarget, "Failed to setup routing (CRITICAL): {}", r.error().text());
        // No teardown runs for a connection that never came up: the endpoint's host route
        // goes now, when this attempt added it. One that was in the table before stays.
        if (*protection) {
            auto own = c.config.endpoint;
            if (auto removed = co_await network.remove_endpoint_protection(std::move(own));
                !removed)
                log::warn(kTarget, "Failed to remove endpoint protection (non-critical): {}",
                          removed.error().text());
        }
        co_return Failure(WireGuardError::interface_setup(
            fmt::format("Routing setup failed: {}", r.error().text())));
    }
    // DNS is set up only when the config lists servers. A failure only logs a warning, and connect
    // still succeeds.
    if (c.config.dns) {
        auto servers = *c.config.dns;
        if (auto r = co_await network.setup_dns(std::move(servers)); !r)
            log::warn(kTarget, "Failed to setup DNS (non-critical): {}", r.error().text());
    }
    log::info(kTarget, "macOS platform setup complete for {}", name);
    co_return std::expected<void, WireGuardError>{};
}

}  // namespace

// cells reads env's clock. This works because env is declared before cells and is therefore
// already initialised.
WireGuardConnection::WireGuardConnection(TunnelConfig config_, TunnelEnvironment env_)
    : config(std::move(config_)),
      env(std::move(env_)),
      cells(ConnectionCells::fresh(env.time().now())) {}

// With both flags false, only the device's message is returned.
std::expected<void, WireGuardError> check_resources(bool has_device, bool has_tunnel) {
    if (!has_device)
        return Failure(WireGuardError::resource_validation("TUN device not initialized"));
    if (!has_tunnel)
        return Failure(WireGuardError::resource_validation("WireGuard tunnel not initialized"));
    return {};
}

std::expected<InterfaceAddress, WireGuardError> parse_interface_address(std::string_view entry) {
    auto slash = entry.find('/');
    if (slash == std::string_view::npos || entry.find('/', slash + 1) != std::string_view::npos)
        return Failure(WireGuardError::invalid_address(
            fmt::format("Address must be in CIDR notation (e.g., 10.0.0.2/24): {}", entry)));
    auto ip_text = entry.substr(0, slash);
    auto prefix_text = entry.substr(slash + 1);
    auto ip = common::IpAddr::parse(ip_text);
    if (!ip)
        return Failure(WireGuardError::invalid_address(
            fmt::format("Invalid IP address '{}': {}", ip_text, ip.error())));
    auto prefix = parse_prefix(prefix_text);
    if (!prefix)
        return Failure(WireGuardError::invalid_address(
            fmt::format("Invalid prefix length '{}': {}", prefix_text, prefix.error())));
    if (ip->is_v6() && *prefix > 128)
        return Failure(WireGuardError::invalid_address(
            fmt::format("IPv6 prefix length must be <= 128: {}", entry)));
    if (ip->is_v4() && *prefix > 32)
        return Failure(WireGuardError::invalid_address(
            fmt::format("IPv4 prefix length must be <= 32: {}", entry)));
    return InterfaceAddress{*ip, *prefix};
}

asio::awaitable<std::expected<void, WireGuardError>> connect(WireGuardConnection& c) {
    const TunnelConfig& config = c.config;
    auto ex = co_await asio::this_coro::executor;

    // Any validation error, whatever its kind, is reported as InvalidAddress with the validation
    // text inside.
    if (auto valid = validate_tunnel_config(config); !valid)
        co_return Failure(WireGuardError::invalid_address(
            fmt::format("Configuration validation failed: {}", valid.error().text())));
    // The endpoint text is parsed again here to get the value handed to the engine tunnel.
    auto endpoint = common::SocketAddr::parse(config.endpoint);
    if (!endpoint) co_return Failure(WireGuardError::invalid_address(endpoint.error()));
    if (config.addresses.empty())
        co_return Failure(WireGuardError::invalid_address("At least one address must be provided"));
    std::vector<InterfaceAddress> addresses;
    for (const auto& entry : config.addresses) {
        auto parsed = parse_interface_address(entry);
        if (!parsed) co_return Failure(parsed.error());
        addresses.push_back(*parsed);
    }
    // The first entry decides the device's settings. The remaining entries are used below only
    // when they are IPv6.
    const InterfaceAddress primary = addresses.front();

    log::info(kTarget, "Creating TUN device with primary address {}/{}", primary.ip.to_string(),
              primary.prefix);
    auto device = co_await create_tun_device(c, primary);
    if (!device)
        co_return Failure(WireGuardError::interface_setup(
            fmt::format("Failed to create TUN device: {}", device.error().text())));
    const std::string name = device->name();
    log::info(kTarget, "TUN device {} created successfully", name);

    auto network = c.env.network();
    // Secondary IPv4 entries are skipped, and a failed IPv6 addition only logs a warning. Neither
    // stops connect.
    for (std::size_t i = 1; i < addresses.size(); ++i) {
        if (!addresses[i].ip.is_v6()) continue;
        auto address = addresses[i].ip.to_string();
        auto prefix = addresses[i].prefix;
        auto interface = name;
        // A second copy of address is moved into the call, so address itself can still be logged
        // afterwards.
        auto address_text = address;
        auto added = co_await network.configure_ipv6_address(std::move(interface),
                                                             std::move(address_text), prefix);
        if (!added)
            log::warn(kTarget, "Failed to add secondary IPv6 address {}/{}: {}", address, prefix,
                      added.error().text());
        else
            log::info(kTarget, "Added secondary IPv6 address {}/{} to {}", address, prefix, name);
    }

    // The engine tunnel is created before setup_platform runs, so a key or engine failure returns
    // before any route or resolver change.
    qorb::wireguard::TunnelKeys keys{config.private_key, config.public_key, config.preshared_key};
    auto tunnel =
        qorb::wireguard::AsyncTunnel::create(ex, keys, config.keepalive, to_endpoint(*endpoint));
    if (!tunnel)
        co_return Failure(WireGuardError::connection_failed(
            fmt::format("Failed to create WireGuard tunnel: {}", tunnel.error().text())));
    log::info(kTarget, "Created WireGuard tunnel to {}", endpoint->to_string());

    auto interface = name;
    if (auto set_up = co_await setup_platform(c, std::move(interface)); !set_up)
        co_return Failure(set_up.error());
    // The device and tunnel enter the record only after platform setup has succeeded. After any
    // earlier failure they go out of scope with this coroutine.
    c.device.emplace(std::move(*device));
    c.tunnel.emplace(std::move(*tunnel));

    if (auto ok = check_resources(c.device.has_value(), c.tunnel.has_value()); !ok)
        co_return Failure(ok.error());

    // The attempt count starts at 1 and the start instant at now, both set before the state
    // becomes Handshaking. The monitor, which returns unless it sees Handshaking, therefore finds
    // both set.
    c.cells.handshake_attempts->set(1);
    auto now = c.env.time().now();
    c.cells.handshake_started->set(now);
    c.cells.state->set(VpnState::handshaking());
    log::info(kTarget, "WireGuard tunnel created, starting handshake...");

    // The monitor receives the cells by value and the clock by reference. It runs detached, so
    // connect does not wait for it.
    runtime::spawn_detached(ex, monitor_handshake(c.cells, c.env.time()), "handshake monitor");

    if (auto ok = check_resources(c.device.has_value(), c.tunnel.has_value()); !ok)
        co_return Failure(ok.error());

    // The device and tunnel move into the relay parts. The record's optionals are then reset, so
    // the record holds neither once connect returns.
    RelayParts parts{std::move(*c.device),
                     std::move(*c.tunnel),
                     config.endpoint,
                     config.allowed_ips,
                     name,
                     c.cells,
                     c.env};
    c.device.reset();
    c.tunnel.reset();
    start_relay_task(ex, std::move(parts));
    co_return std::expected<void, WireGuardError>{};
}

// When the record holds no device, which is the case once the relay owns it, teardown uses
// kRequestedTunName as the interface name.
asio::awaitable<std::expected<void, WireGuardError>> disconnect(WireGuardConnection& c) {
    std::string name = c.device ? c.device->name() : std::string(kRequestedTunName);
    // The state is set before teardown, so the relay and the monitor see Disconnected while the
    // host is being cleaned up.
    c.cells.state->set(VpnState::disconnected());

    auto env = c.env;
    auto endpoint = c.config.endpoint;
    auto allowed = c.config.allowed_ips;
    auto interface = name;
    // The result of teardown_platform is not examined, and disconnect returns success regardless.
    co_await teardown_platform(std::move(env), std::move(endpoint), std::move(allowed),
                               std::move(interface));

    // After teardown the record has zero attempts and no start instant, the same handshake cells
    // as a fresh record.
    c.cells.handshake_attempts->set(0);
    c.cells.handshake_started->set(std::nullopt);
    c.device.reset();
    c.tunnel.reset();
    log::info(kTarget, "Disconnected from WireGuard");
    co_return std::expected<void, WireGuardError>{};
}

VpnState get_state(const WireGuardConnection& c) {
    return c.cells.state->get();
}

}  // namespace qorb::daemon::tunnel

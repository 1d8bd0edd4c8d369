/*
 * Keeps the validated tunnel configuration and the current connection record in async cells and
 * drives the record through start and stop. start_vpn and stop_vpn each hold transitions_ for
 * their whole run, so they never interleave. close() takes the same lock to wait out any start or
 * stop in flight before setting closed_. The readers take only a read lock on their cell, so they
 * see no record until a start has stored one.
 */
#include "daemon/src/vpn_state.hpp"

#include "common/log.hpp"

namespace qorb::daemon {

using transport::VpnState;

namespace {
constexpr std::string_view kWireGuardTarget = "qorb_daemon::wireguard";
}

VpnStateHolder::VpnStateHolder(std::shared_ptr<VpnSessionFactory> factory)
    : factory_(std::move(factory)) {}

asio::awaitable<std::optional<tunnel::TunnelConfig>> VpnStateHolder::get_config() {
    auto cell = co_await config_.read();
    co_return *cell;
}

asio::awaitable<std::expected<void, std::string>> VpnStateHolder::set_config(
    tunnel::TunnelConfig config) {
    // Validation comes before the write lock, so a rejected configuration never touches the stored
    // one.
    if (auto valid = tunnel::validate_tunnel_config(config); !valid)
        co_return std::unexpected(valid.error().text());
    auto cell = co_await config_.write();
    *cell = std::move(config);
    co_return std::expected<void, std::string>{};
}

asio::awaitable<bool> VpnStateHolder::is_running() {
    auto cell = co_await connection_.read();
    if (!*cell) co_return false;
    VpnState state = co_await (*cell)->state();
    co_return state == VpnState::connected();
}

asio::awaitable<std::expected<void, std::string>> VpnStateHolder::start_vpn() {
    runtime::LockGuard transition = co_await transitions_.lock();
    // The shutdown has stopped, or is about to stop, what it found; a tunnel started now
    // would be left behind when the process ends.
    if (closed_) co_return std::unexpected(std::string(kShuttingDownText));
    {
        auto cell = co_await connection_.write();
        // A Connected record makes a second start a successful no-op. Any other record is taken
        // out of the cell, retired and disconnected before a new one is built.
        if (std::shared_ptr<VpnSession> old = *cell) {
            VpnState state = co_await old->state();
            if (state == VpnState::connected()) co_return std::expected<void, std::string>{};
            cell->reset();
            old->retire();
            // The old record's outcome does not matter: it is replaced either way.
            co_await old->disconnect();
        }
    }

    // The connection cell's write lock ended with the block above, so the configuration cell is
    // taken alone.
    std::optional<tunnel::TunnelConfig> config = co_await get_config();
    if (!config) co_return std::unexpected(std::string(kNoConfigText));

    // The factory's unique_ptr becomes the shared_ptr the cell holds; the new record shows
    // Connecting before connect() runs.
    std::shared_ptr<VpnSession> session = factory_->create(*config);
    co_await session->set_state(VpnState::connecting());
    std::expected<void, std::string> connected = co_await session->connect();
    if (!connected) {
        // A failed record is marked with its error, retired and dropped without ever entering the
        // cell, which stays empty.
        co_await session->set_state(VpnState::error(connected.error()));
        log::error(kWireGuardTarget, "Connection setup failed: {}", connected.error());
        session->retire();
        co_return std::unexpected(connected.error());
    }
    {
        auto cell = co_await connection_.write();
        // Starts and stops are serialised, so the cell is still empty here.
        *cell = std::move(session);
    }
    log::info(kVpnStateTarget, "WireGuard connection started successfully");
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> VpnStateHolder::stop_vpn() {
    runtime::LockGuard transition = co_await transitions_.lock();
    auto cell = co_await connection_.write();
    std::shared_ptr<VpnSession> session = *cell;
    if (!session) co_return std::expected<void, std::string>{};
    // Retired first, so the record's relay cannot run a second teardown behind this one.
    session->retire();
    std::expected<void, std::string> stopped = co_await session->disconnect();
    // A failed disconnect returns its error and leaves the already retired record in the cell.
    if (!stopped) co_return std::unexpected(stopped.error());
    cell->reset();
    log::info(kVpnStateTarget, "WireGuard connection stopped");
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::optional<VpnState>> VpnStateHolder::close() {
    runtime::LockGuard transition = co_await transitions_.lock();
    // From here start_vpn refuses, while stop_vpn still runs.
    closed_ = true;
    co_return co_await connection_state();
}

asio::awaitable<std::optional<VpnState>> VpnStateHolder::connection_state() {
    auto cell = co_await connection_.read();
    if (!*cell) co_return std::nullopt;
    VpnState state = co_await (*cell)->state();
    co_return state;
}

asio::awaitable<std::optional<SessionStats>> VpnStateHolder::connection_stats() {
    auto cell = co_await connection_.read();
    if (!*cell) co_return std::nullopt;
    SessionStats stats = co_await (*cell)->stats();
    co_return stats;
}

tunnel::TunnelConfig to_tunnel_config(const transport::VpnConfig& config) {
    tunnel::TunnelConfig out;
    out.private_key = config.private_key;
    out.public_key = config.public_key;
    out.preshared_key = config.preshared_key;
    out.endpoint = config.endpoint.to_string();
    out.addresses = config.addresses;
    out.allowed_ips = config.allowed_ips;
    std::vector<std::string> dns;
    dns.reserve(config.dns.size());
    for (const auto& server : config.dns) dns.push_back(server.to_string());
    out.dns = std::move(dns);
    out.mtu = config.mtu;
    out.keepalive = config.keepalive;
    return out;
}

std::chrono::nanoseconds elapsed_since(Instant instant) {
    auto now = std::chrono::steady_clock::now();
    // An instant in the future gives zero rather than a negative span.
    if (instant > now) return std::chrono::nanoseconds::zero();
    return now - instant;
}

}  // namespace qorb::daemon

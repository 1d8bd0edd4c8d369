#pragma once
// The service's single point of control over the tunnel: the last configuration that passed
// validation and the connection record of the current (or last started) tunnel.
//
// Locking:
// - `transitions_` serialises start_vpn and stop_vpn as wholes. Without it a Disconnect that
//   arrives while a start is still setting up finds the cell empty, answers success, and the
//   tunnel comes up afterwards with nobody having asked for it.
// - A start publishes its record only once its set-up is done, so a reader of the cell alone
//   does not see a start in flight. Whoever must not miss one (the orderly shutdown) takes
//   `transitions_` first: `close()`.
// - The connection cell is taken before the record's own state lock, never the other way.
//   The configuration cell is never held together with the connection cell.
// - A record leaves the cell only after it has been retired: from then on its own tasks
//   leave the host's routes and resolver alone, because they may by now belong to the record
//   that replaced it (route deletion matches by destination only).
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/src/tunnel/clock.hpp"
#include "daemon/src/tunnel/config.hpp"
#include "daemon/src/tunnel/environment.hpp"
#include "runtime/async_lock.hpp"
#include "transport/messages.hpp"

namespace qorb::daemon {

inline constexpr std::string_view kVpnStateTarget = "qorb_daemon::vpn_state";
inline constexpr std::string_view kNoConfigText =
    "No configuration set. Please set WireGuard config first.";
// The answer to a command refused because the service is shutting down, and the refusal of a
// start asked for after the holder was closed.
inline constexpr std::string_view kShuttingDownText = "Daemon is shutting down";

using tunnel::Instant;

// The statistics a status answer is built from.
struct SessionStats {
    std::optional<Instant> connected_at;
    std::optional<std::chrono::nanoseconds> since_last_handshake;
    std::optional<std::chrono::nanoseconds> rtt;
    std::uint64_t tx_bytes = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t tx_rate = 0;  // bytes per second
    std::uint64_t rx_rate = 0;
    std::uint32_t handshake_count = 0;
    float packet_loss = 0.0f;
};

// One connection record of the tunnel, as the VPN state holder drives it.
class VpnSession {
  public:
    virtual ~VpnSession() = default;
    // Brings the tunnel up; returns once it is handshaking. The error is its display text.
    virtual asio::awaitable<std::expected<void, std::string>> connect() = 0;
    virtual asio::awaitable<std::expected<void, std::string>> disconnect() = 0;
    virtual asio::awaitable<transport::VpnState> state() = 0;
    virtual asio::awaitable<void> set_state(transport::VpnState state) = 0;
    virtual asio::awaitable<SessionStats> stats() = 0;
    // The holder no longer keeps this record. Its tasks must not tear down the host's
    // network from now on; only an explicit disconnect still may.
    virtual void retire() = 0;
};

class VpnSessionFactory {
  public:
    virtual ~VpnSessionFactory() = default;
    // A new record in state Disconnected with fresh statistics (connected_at = now).
    virtual std::unique_ptr<VpnSession> create(const tunnel::TunnelConfig& config) = 0;
};

// Sessions over the real tunnel, in the given surroundings (tests relocate them).
std::shared_ptr<VpnSessionFactory> make_wireguard_factory(tunnel::TunnelEnvironment env = {});

class VpnStateHolder {
  public:
    explicit VpnStateHolder(std::shared_ptr<VpnSessionFactory> factory);

    asio::awaitable<std::optional<tunnel::TunnelConfig>> get_config();
    // Validates, then stores; an invalid configuration leaves the previous one in place.
    asio::awaitable<std::expected<void, std::string>> set_config(tunnel::TunnelConfig config);
    // True only while a record exists and is Connected.
    asio::awaitable<bool> is_running();
    asio::awaitable<std::expected<void, std::string>> start_vpn();
    asio::awaitable<std::expected<void, std::string>> stop_vpn();

    // For the service's orderly end: waits for a start or stop in flight, then refuses every
    // later start (stops still run). Returns the state of the record that is left, if any:
    // whatever state it is in, its tunnel holds the host's routes and resolver until stopped.
    asio::awaitable<std::optional<transport::VpnState>> close();

    // For the status answer: the record's state and statistics, or nothing without a record.
    // A snapshot: a start in flight is not seen (no record yet).
    asio::awaitable<std::optional<transport::VpnState>> connection_state();
    asio::awaitable<std::optional<SessionStats>> connection_stats();

  private:
    std::shared_ptr<VpnSessionFactory> factory_;
    runtime::AsyncMutex transitions_;
    bool closed_ = false;  // guarded by transitions_
    runtime::AsyncRwCell<std::shared_ptr<VpnSession>> connection_;
    runtime::AsyncRwCell<std::optional<tunnel::TunnelConfig>> config_;
};

// The front-end's configuration in the tunnel's terms: the endpoint and DNS servers as text,
// the DNS list always present (an empty list stays an empty, present list).
tunnel::TunnelConfig to_tunnel_config(const transport::VpnConfig& config);

// Monotonic now minus `instant`, zero when the instant lies in the future.
std::chrono::nanoseconds elapsed_since(Instant instant);

}  // namespace qorb::daemon

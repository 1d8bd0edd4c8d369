// The holder's view of a real connection record of the tunnel subsystem.
#include "daemon/src/tunnel/connection.hpp"
#include "daemon/src/tunnel/stats.hpp"
#include "daemon/src/vpn_state.hpp"

namespace qorb::daemon {
namespace {

// Adapts a tunnel::WireGuardConnection to the holder's VpnSession interface, turning tunnel errors
// into their display text.
class WireGuardSession final : public VpnSession {
  public:
    WireGuardSession(const tunnel::TunnelConfig& config, tunnel::TunnelEnvironment env)
        : record_(std::make_unique<tunnel::WireGuardConnection>(config, std::move(env))) {}

    // Calls the tunnel's free function on the record in place and keeps only the error's text.
    asio::awaitable<std::expected<void, std::string>> connect() override {
        auto done = co_await tunnel::connect(*record_);
        if (!done) co_return std::unexpected(done.error().text());
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<std::expected<void, std::string>> disconnect() override {
        auto done = co_await tunnel::disconnect(*record_);
        if (!done) co_return std::unexpected(done.error().text());
        co_return std::expected<void, std::string>{};
    }
    asio::awaitable<transport::VpnState> state() override { co_return tunnel::get_state(*record_); }
    // Writes the record's state cell directly; start_vpn uses this to show Connecting or an error.
    asio::awaitable<void> set_state(transport::VpnState state) override {
        record_->cells.state->set(std::move(state));
        co_return;
    }
    // Copies a snapshot of the statistics cell into the holder's own struct, field by field.
    asio::awaitable<SessionStats> stats() override {
        tunnel::TunnelStats t = record_->cells.stats->get();
        SessionStats s;
        s.connected_at = t.connected_at;
        s.since_last_handshake = t.since_last_handshake;
        s.rtt = t.rtt;
        s.tx_bytes = t.tx_bytes;
        s.rx_bytes = t.rx_bytes;
        s.tx_rate = t.tx_rate;
        s.rx_rate = t.rx_rate;
        s.handshake_count = t.handshake_count;
        s.packet_loss = t.packet_loss;
        co_return s;
    }
    // Sets the retired cell that the record's tasks read, since they hold the cells and not the
    // record.
    void retire() override { record_->cells.retired->set(true); }

  private:
    // The relay task and the monitor hold the record's cells, never the record itself, but
    // connect and disconnect work on it in place: it must not move.
    std::unique_ptr<tunnel::WireGuardConnection> record_;
};

class WireGuardFactory final : public VpnSessionFactory {
  public:
    explicit WireGuardFactory(tunnel::TunnelEnvironment env) : env_(std::move(env)) {}
    // Each record gets its own copy of the environment the factory was built with.
    std::unique_ptr<VpnSession> create(const tunnel::TunnelConfig& config) override {
        return std::make_unique<WireGuardSession>(config, env_);
    }

  private:
    tunnel::TunnelEnvironment env_;
};

}  // namespace

// The environment is moved into the one factory that every record is then created from.
std::shared_ptr<VpnSessionFactory> make_wireguard_factory(tunnel::TunnelEnvironment env) {
    return std::make_shared<WireGuardFactory>(std::move(env));
}

}  // namespace qorb::daemon

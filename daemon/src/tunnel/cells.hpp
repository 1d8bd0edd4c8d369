#pragma once
// The four shared cells of a connection record. The record, the relay task and the handshake
// monitor each hold a reference; each cell has its own lock, and only the handshake monitor
// ever holds two at once (it reads the attempt counter under the read lock of the start
// instant).
#include <cstdint>
#include <optional>

#include "daemon/src/tunnel/shared_cell.hpp"
#include "daemon/src/tunnel/stats.hpp"
#include "transport/messages.hpp"

namespace qorb::daemon::tunnel {

struct ConnectionCells {
    Shared<transport::VpnState> state;
    Shared<TunnelStats> stats;
    Shared<std::uint32_t> handshake_attempts;
    Shared<std::optional<Instant>> handshake_started;
    // Set by the VPN state holder once this record is no longer its current one. From then on
    // the relay's own teardown leaves the host alone: route deletion matches by destination,
    // so it would take away the routes of the record that replaced this one.
    Shared<bool> retired = make_shared_cell(false);

    // Disconnected, fresh statistics started at `now`, no attempts, no start instant.
    static ConnectionCells fresh(Instant now) {
        return {make_shared_cell(transport::VpnState::disconnected()),
                make_shared_cell(TunnelStats::started_at(now)), make_shared_cell<std::uint32_t>(0),
                make_shared_cell<std::optional<Instant>>(std::nullopt)};
    }
};

}  // namespace qorb::daemon::tunnel

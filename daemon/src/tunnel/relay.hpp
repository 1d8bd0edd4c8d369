#pragma once
// The relay task: the only owner of a connection's device and engine tunnel once connect has
// started it.
//
// Pipeline: three coroutines share one thread (a strand in tests), so the engine is only ever used
// from that thread and each event source is served as soon as it is ready, none favoured:
//   device -> network   read a packet, encapsulate, send (send-path failure table)
//   network -> device   receive a datagram, decapsulate, write (receive-path failure table)
//   ticker              every 100 ms (missed ticks skipped): engine timers, session expiry,
//                       and every 10th tick the statistics and the stale-handshake check
// A failure about one packet is classified by the failure tables (relay_failures.hpp); the
// lines of those that anyone on the network could cause go through a LogLimit per path, and
// none of them ends the connection. Each coroutine checks the state before every pass. The first
// one that stops (state Disconnected or Error, or a fatal failure it set itself) ends the loop; the
// others are cancelled and stop quietly.
//
// Locks: the state cell is read at the top of each pass and written only to change the state;
// the stats cell is written around each counter update, round-trip sample and refresh. No lock
// is held across an await, and never two at once.
#include <asio.hpp>
#include <string>
#include <vector>

#include "daemon/src/tunnel/cells.hpp"
#include "daemon/src/tunnel/environment.hpp"
#include "daemon/src/tunnel/tun_device.hpp"
#include "wireguard/async_tunnel.hpp"

namespace qorb::daemon::tunnel {

inline constexpr std::chrono::milliseconds RELAY_TICK{100};
inline constexpr unsigned STATS_EVERY_TICKS = 10;

struct RelayParts {
    TunDevice device;
    qorb::wireguard::AsyncTunnel tunnel;
    std::string endpoint;
    std::vector<std::string> allowed_ips;
    std::string interface_name;
    ConnectionCells cells;
    TunnelEnvironment env;
};

// Runs until the state ends it. Must run on a strand (or a single-threaded context).
asio::awaitable<void> relay_loop(RelayParts& parts);

// relay_loop, then the exit handling: the host's network set-up is torn down unless a
// disconnect (which does its own teardown) ended the loop.
asio::awaitable<void> run_relay_task(RelayParts parts);

// Starts run_relay_task detached on a thread of its own; the exit handling runs on `ex`.
void start_relay_task(asio::any_io_executor ex, RelayParts parts);

}  // namespace qorb::daemon::tunnel

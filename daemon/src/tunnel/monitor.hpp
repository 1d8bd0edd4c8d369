#pragma once
// The handshake monitor and the Handshaking-to-Connected transition. The monitor only
// counts attempts and gives up; new initiations come from the engine's own timers, which the
// relay loop drives every 100 ms.
#include <asio.hpp>
#include <chrono>
#include <functional>

#include "daemon/src/tunnel/cells.hpp"
#include "platform/wgengine/engine.hpp"

namespace qorb::daemon::tunnel {

inline constexpr std::chrono::milliseconds MONITOR_PERIOD{1000};

// One wait between two looks at the handshake; false when the runtime is going away. Empty:
// MONITOR_PERIOD of real time. Tests pass one that moves their manual clock instead.
using MonitorPause = std::function<asio::awaitable<bool>()>;

// Runs until the state leaves Handshaking, or sets Error after the last attempt's allowance.
// `clock` gives the instants the schedule is judged by.
asio::awaitable<void> monitor_handshake(ConnectionCells cells, const wgengine::Clock& clock,
                                        MonitorPause pause = {});

// Called when a received datagram gave no packet for the device and the engine holds a
// current session: the first such datagram while Handshaking completes the handshake.
void on_handshake_complete(const ConnectionCells& cells, const wgengine::Clock& clock);

}  // namespace qorb::daemon::tunnel

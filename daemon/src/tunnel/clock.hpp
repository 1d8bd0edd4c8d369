#pragma once
// The service's time: connection starts, handshake allowances, rate windows and log limits are
// instants on the steady clock, handed in by the caller so that tests can choose them.
#include <chrono>

namespace qorb::daemon::tunnel {

using Instant = std::chrono::steady_clock::time_point;

}  // namespace qorb::daemon::tunnel

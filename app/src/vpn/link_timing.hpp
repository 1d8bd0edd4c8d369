#pragma once
// The time rules of the link to the service, as pure functions of the instants they are given,
// so they are tested as tables without waiting:
//
// - Reconnecting: the first attempt is immediate; after a failed attempt or an ended
//   connection the task waits 200 ms, then 1.5 times longer each time (rounded down), at most
//   2000 ms. A successful connection does not shorten the wait; only a clean end (the request
//   queue closed) brings it back to 200 ms.
// - Heartbeat: while serving, ticks fall every 2 s from the start of serving, the first at
//   once; a tick that comes late fires once and the ones it missed are skipped. A tick sends a
//   heartbeat only when nothing (no command taken, no heartbeat started) happened for 2 s.
// - "vpn-daemon-connection" carries the time as RFC 3339 UTC with "+00:00".
#include <chrono>
#include <cstdint>
#include <string>

namespace qorb::app::vpn {

using SteadyTime = std::chrono::steady_clock::time_point;
using Millis = std::chrono::milliseconds;

inline constexpr Millis kFirstReconnectDelay{200};
inline constexpr Millis kLongestReconnectDelay{2000};

// delay × 3 / 2 in whole milliseconds, at most the longest delay.
Millis grow_reconnect_delay(Millis delay);

class ReconnectDelay {
  public:
    // The wait after a failed attempt or an ended connection; the next one is longer.
    Millis after_failure();
    // The wait after a clean end: back to the first delay, which then grows as after a failure.
    Millis after_clean_end();

  private:
    Millis delay_ = kFirstReconnectDelay;
};

// The deadline after a tick due at `due` was handled at `now`: the next one on the grid of
// `period` that lies after `now`, never a burst of the ticks that were missed.
SteadyTime next_tick(SteadyTime due, SteadyTime now, Millis period);

// A tick handled at `now` sends a heartbeat when the link was idle for at least `period`.
bool heartbeat_due(SteadyTime last_activity, SteadyTime now, Millis period);

// "2024-01-02T03:04:05.5+00:00"-style text: a fraction of 0, 3, 6 or 9 digits (none when the
// nanoseconds are zero, 3 for whole milliseconds, 6 for whole microseconds, else 9).
std::string rfc3339_utc(std::chrono::system_clock::time_point time);

}  // namespace qorb::app::vpn

#pragma once
// The arithmetic of one transfer measurement, free of clocks and sockets: in-progress rates,
// the warm-up byte mark and the final rate, as functions of the time since the start and the
// bytes counted by then.
#include <chrono>
#include <cstdint>
#include <optional>

namespace qorb::speedtest {

// Megabits per second, rounded half away from zero, saturated to the u32 range (a negative or
// undefined rate is 0).
std::uint32_t rate_mbps(double bytes, double seconds);

class RateWindow {
  public:
    using Duration = std::chrono::steady_clock::duration;

    RateWindow(std::chrono::seconds warmup, std::chrono::milliseconds progress_interval)
        : warmup_(warmup), interval_(progress_interval) {}

    // One supervisor tick at `elapsed` with `bytes` counted: the in-progress rate when an event
    // is due. The warm-up mark is taken at the first due tick at or after the warm-up time.
    std::optional<std::uint32_t> tick(Duration elapsed, std::uint64_t bytes);

    // The result for `total` bytes over `elapsed`: the window after the warm-up when a mark
    // was taken, else total bytes over total time.
    std::uint32_t final_rate(Duration elapsed, std::uint64_t total) const;

  private:
    std::chrono::seconds warmup_;
    std::chrono::milliseconds interval_;
    Duration last_event_{0};
    std::uint64_t mark_ = 0;
    bool warmed_up_ = false;
};

}  // namespace qorb::speedtest

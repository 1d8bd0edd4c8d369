/*
 * Pure rate arithmetic: rate_mbps turns bytes and seconds into rounded megabits per second, and
 * RateWindow limits ticks to the progress interval and moves from whole-run rates to post-warm-up
 * rates once its mark is set.
 */
#include "speedtest/rate_window.hpp"

#include <cmath>
#include <limits>

namespace qorb::speedtest {

namespace {

// An in-progress rate after the warm-up needs a window at least this long to mean anything.
constexpr double kShortestWindowSecs = 0.5;

double seconds(RateWindow::Duration d) {
    return std::chrono::duration<double>(d).count();
}

}  // namespace

std::uint32_t rate_mbps(double bytes, double seconds) {
    const double mbps = std::round(bytes * 8.0 / seconds / 1'000'000.0);
    if (std::isnan(mbps) || mbps <= 0) return 0;
    if (mbps >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(mbps);
}

std::optional<std::uint32_t> RateWindow::tick(Duration elapsed, std::uint64_t bytes) {
    // last_event_ starts at zero, so no event is due until one interval has passed.
    if (elapsed - last_event_ < interval_) return std::nullopt;
    last_event_ = elapsed;
    const double s = seconds(elapsed);
    const double b = static_cast<double>(bytes);
    if (!warmed_up_) {
        if (elapsed < warmup_) {
            if (s > 0) return rate_mbps(b, s);
            return std::nullopt;
        }
        mark_ = bytes;
        warmed_up_ = true;
    }
    if (s <= 0) return std::nullopt;
    const double w = s - seconds(warmup_);
    // With a 2 s warm-up, the mark is taken at 2.0 s with 10 MB, giving 40 Mbps over the whole 2
    // s; at 3.0 s with 20 MB the window is 1 s, giving 80 Mbps.
    if (w >= kShortestWindowSecs) return rate_mbps(b - static_cast<double>(mark_), w);
    return rate_mbps(b, s);
}

std::uint32_t RateWindow::final_rate(Duration elapsed, std::uint64_t total) const {
    const double s = seconds(elapsed);
    const double t = static_cast<double>(total);
    if (warmed_up_) {
        const double w = s - seconds(warmup_);
        if (w > 0) return rate_mbps(t - static_cast<double>(mark_), w);
        return rate_mbps(t, s);
    }
    return s > 0 ? rate_mbps(t, s) : 0;
}

}  // namespace qorb::speedtest

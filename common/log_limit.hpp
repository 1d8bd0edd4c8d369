#pragma once
// A limit on log lines that an outsider can cause at will: a burst goes through, then one
// line per interval. A datagram from the network proves nothing about its sender until it
// authenticates, and any local client may connect and send commands as fast as it can write,
// so either could otherwise fill the log (and push everything else out of the service's
// 1000-entry log ring) at the rate it sends. The lines held back are counted and reported by
// the next line let through.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace qorb::log {

using Instant = std::chrono::steady_clock::time_point;

class LogLimit {
  public:
    // The relay's lines about single packets: ten at once, then one a minute.
    static constexpr std::uint32_t BURST = 10;
    static constexpr std::chrono::seconds INTERVAL{60};

    LogLimit() = default;
    // `burst` lines at once, then one more each `interval`.
    LogLimit(std::uint32_t burst, Instant::duration interval)
        : burst_(burst), interval_(interval), tokens_(burst) {}

    // A failure's lines at `now`: nothing when they are held back (and counted), else the
    // number held back since the last ones let through, for the caller to report first.
    std::optional<std::uint64_t> admit(Instant now) {
        if (!take(now)) {
            ++held_back_;
            return std::nullopt;
        }
        return std::exchange(held_back_, 0);
    }

    // Once lines were held back and the limit allows one more line, the count to report
    // on its own (so that it is told even when no failure follows); else nothing.
    std::optional<std::uint64_t> report_held_back(Instant now) {
        if (held_back_ == 0 || !take(now)) return std::nullopt;
        return std::exchange(held_back_, 0);
    }

    // True when the whole burst is back at `now`: apart from a count still held back, the
    // limit stands as a fresh one would, and forgetting it gives its source nothing.
    bool refilled(Instant now) const {
        if (tokens_ >= burst_) return true;
        return now >= next_token_ && (now - next_token_) / interval_ + 1 >= burst_ - tokens_;
    }

    // The count held back so far, whatever the limit: for the last line of a source that ends
    // (one line each time a source ends is bounded by how often one can begin).
    std::uint64_t take_held_back() { return std::exchange(held_back_, 0); }

  private:
    bool take(Instant now) {
        if (tokens_ < burst_ && now >= next_token_) {
            const auto gained = 1 + (now - next_token_) / interval_;
            tokens_ = static_cast<std::uint32_t>(
                std::min<std::int64_t>(burst_, tokens_ + static_cast<std::int64_t>(gained)));
            next_token_ += gained * interval_;
        }
        if (tokens_ == 0) return false;
        if (tokens_ == burst_)
            next_token_ = now + interval_;  // the refill starts with the first spent
        --tokens_;
        return true;
    }

    std::uint32_t burst_ = BURST;
    Instant::duration interval_ = INTERVAL;
    std::uint32_t tokens_ = BURST;
    Instant next_token_{};
    std::uint64_t held_back_ = 0;
};

}  // namespace qorb::log

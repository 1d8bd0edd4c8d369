#pragma once
// A limit on the log lines about single packets that failed: a burst goes through, then one
// line per interval. A datagram from the network proves nothing about its sender until it
// authenticates, so whoever can reach the tunnel's socket could otherwise fill the log (and
// push everything else out of the service's 1000-entry log ring) at the rate it sends.
// The lines held back are counted and reported by the next line let through.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>

#include "daemon/src/tunnel/clock.hpp"

namespace qorb::daemon::tunnel {

class LogLimit {
  public:
    static constexpr std::uint32_t BURST = 10;
    static constexpr std::chrono::seconds INTERVAL{60};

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

  private:
    bool take(Instant now) {
        if (tokens_ < BURST && now >= next_token_) {
            const auto gained = 1 + (now - next_token_) / INTERVAL;
            tokens_ = static_cast<std::uint32_t>(
                std::min<std::int64_t>(BURST, tokens_ + static_cast<std::int64_t>(gained)));
            next_token_ += gained * INTERVAL;
        }
        if (tokens_ == 0) return false;
        if (tokens_ == BURST)
            next_token_ = now + INTERVAL;  // the refill starts with the first spent
        --tokens_;
        return true;
    }

    std::uint32_t tokens_ = BURST;
    Instant next_token_{};
    std::uint64_t held_back_ = 0;
};

}  // namespace qorb::daemon::tunnel

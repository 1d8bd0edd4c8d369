#pragma once
// Test kit: a clock that moves only when the test moves it. Safe to read from any thread.
#include <atomic>
#include <chrono>

#include "platform/wgengine/clock.hpp"

namespace qorb::wireguard::testing {

class ManualClock final : public wgengine::Clock {
  public:
    wgengine::TimePoint now() const override {
        return wgengine::TimePoint(std::chrono::nanoseconds(ns_.load()));
    }
    std::chrono::system_clock::time_point wall() const override {
        return std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::nanoseconds(ns_.load())));
    }
    void advance(std::chrono::nanoseconds d) { ns_ += d.count(); }

  private:
    // Far from zero, so that instants a little before "now" stay valid.
    std::atomic<std::int64_t> ns_{std::chrono::nanoseconds(std::chrono::hours(1000)).count()};
};

}  // namespace qorb::wireguard::testing

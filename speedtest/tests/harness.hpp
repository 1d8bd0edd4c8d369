#pragma once
// Shared pieces of the speed-test tests: a runtime to drive coroutines, a recorder of
// progress events, and a loopback port that nobody listens on.
#include <asio.hpp>
#include <functional>
#include <mutex>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"
#include "speedtest/progress.hpp"

namespace qorb::speedtest::testkit {

template <class T>
T run_on(runtime::Runtime& rt, asio::awaitable<T> task) {
    auto future = qorb::runtime::testing::start(rt, std::move(task));
    return future.get();
}

class EventLog {
  public:
    // Runs on every event, after it was recorded (e.g. to cancel at a chosen step).
    std::function<void(const SpeedtestProgress&)> on_event;

    ProgressSink sink() {
        return [this](const SpeedtestProgress& p) {
            {
                std::lock_guard lock(mu_);
                events_.push_back(p);
            }
            if (on_event) on_event(p);
        };
    }
    std::vector<SpeedtestProgress> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }

  private:
    mutable std::mutex mu_;
    std::vector<SpeedtestProgress> events_;
};

// A loopback port that was free a moment ago: connecting to it is refused.
inline std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    return probe.local_endpoint().port();
}

}  // namespace qorb::speedtest::testkit

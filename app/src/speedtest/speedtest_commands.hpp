#pragma once
// The speed-test commands and the TCP latency probe as the front-end calls them.
//
// speedtest_start runs one test to its end; a process-wide slot holds the cancellation token of
// the most recently started test, and starting a test cancels the one before. The slot's lock
// is held only to take, cancel or put a token, never across a wait. A run that ends empties the
// slot only when the slot still holds that run's own token: a newer test started meanwhile
// stays cancellable.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/src/core/command.hpp"
#include "app/src/core/events.hpp"
#include "speedtest/cancellation.hpp"

namespace qorb::app::speedtest {

class RunningTest {
  public:
    // Cancels the test before (if any) and holds `token`; the number names this run.
    std::uint64_t start(qorb::speedtest::CancellationToken token);
    // Empties the slot if it still holds run `run`.
    void finish(std::uint64_t run);
    // Takes the token out and cancels it; nothing without a test.
    void cancel();

  private:
    std::mutex mutex_;
    std::optional<qorb::speedtest::CancellationToken> token_;
    std::uint64_t run_ = 0;
    std::uint64_t next_run_ = 0;
};

// The application's one slot.
RunningTest& running_test();

// speedtest_start and speedtest_cancel (progress goes to "speedtest-progress"), and tcp_ping.
std::vector<NamedCommand> speedtest_commands(std::shared_ptr<EventSink> events,
                                             RunningTest& slot = running_test());

}  // namespace qorb::app::speedtest

// Calls from other threads into the main loop: answered while it runs, failed at once when it
// has ended, and never left waiting when it ends under them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <thread>

#include "platform/webview/main_loop.hpp"
#include "platform/webview/tests/gui_environment.hpp"

namespace qorb::webview::testing {
namespace {

using Clock = std::chrono::steady_clock;
// Far longer than any test may take: a call that returns has not waited for its bound.
constexpr auto kLongBound = std::chrono::milliseconds(120'000);

// Runs the loop until `body`, called from the loop, quits it.
void run_loop(std::function<void()> body) {
    post_to_main(std::move(body));
    run();
}

TEST(MainLoopCalls, ALiveLoopAnswersAndAnEndedOneFailsAtOnce) {
    std::expected<int, std::string> answer = std::unexpected(std::string("not called"));
    std::thread caller;
    run_loop([&] {
        caller = std::thread([&] {
            answer = call_on_main([] { return 42; }, kLongBound);
            quit();
        });
    });
    caller.join();
    EXPECT_EQ(answer, 42);

    // The loop has ended: a call neither runs nor waits, and neither does a queued one.
    std::atomic<int> ran{0};
    std::atomic<int> gone{0};
    std::expected<void, std::string> late;
    const auto asked = Clock::now();
    std::thread([&] {
        late = call_on_main([&] { ++ran; }, kLongBound);
        run_on_main([&] { ++ran; }, [&] { ++gone; });
    }).join();
    EXPECT_LT(Clock::now() - asked, std::chrono::seconds(10));
    EXPECT_EQ(late, std::unexpected(std::string("the main loop has ended")));
    EXPECT_EQ(gone, 1);
    run_until([] { return false; }, std::chrono::milliseconds(200));  // whatever was queued
    EXPECT_EQ(ran, 0);
}

// The loop ends while calls wait for it: every waiter is woken and told, every queued call
// learns it was not taken, and none of them runs later when the context turns again.
TEST(MainLoopCalls, CallsWaitingWhenTheLoopEndsFailAndNeverRun) {
    constexpr int kWaiters = 4;
    std::atomic<int> ran{0};
    std::atomic<int> gone{0};
    std::atomic<int> asking{0};
    std::vector<std::expected<void, std::string>> answers(kWaiters);
    std::vector<std::thread> waiters;
    Clock::time_point ended;
    run_loop([&] {
        for (int i = 0; i < kWaiters; ++i)
            waiters.emplace_back([&, i] {
                ++asking;
                answers[static_cast<std::size_t>(i)] = call_on_main([&] { ++ran; }, kLongBound);
            });
        run_on_main([&] { ++ran; }, [&] { ++gone; });
        // The loop is busy here, so that the calls queue behind this one and are not reached.
        while (asking < kWaiters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        gtk_main_quit();
        ended = Clock::now();
    });
    EXPECT_EQ(gone, 1);
    for (auto& waiter : waiters) waiter.join();
    EXPECT_LT(Clock::now() - ended, std::chrono::seconds(10));
    for (const auto& answer : answers)
        EXPECT_EQ(answer, std::unexpected(std::string("the main loop has ended")));
    run_until([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(ran, 0);
}

// A live loop that does not get to a call within its bound: the caller is told, and the call
// does not run once the loop gets to it.
TEST(MainLoopCalls, ACallGivenUpDoesNotRunLate) {
    std::atomic<int> ran{0};
    std::expected<void, std::string> answer;
    std::thread caller;
    run_loop([&] {
        caller = std::thread(
            [&] { answer = call_on_main([&] { ++ran; }, std::chrono::milliseconds(50)); });
        caller.join();  // the loop is held here past the call's bound
        quit();
    });
    EXPECT_EQ(answer,
              std::unexpected(std::string("the main loop did not get to the call in time")));
    EXPECT_EQ(ran, 0);
}

}  // namespace
}  // namespace qorb::webview::testing

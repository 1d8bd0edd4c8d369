// A task that waits for the first of two branches (`a || b`) has the loser cancelled by a
// dispatch to the task's executor. On a pool of threads without a strand, that cancellation
// can run while the losing branch is still starting on another thread.
#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <chrono>

#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::runtime {
namespace {

using namespace std::chrono_literals;
using asio::experimental::awaitable_operators::operator||;

// Done after a few hops between threads of the executor.
asio::awaitable<int> soon() {
    for (int i = 0; i < 20; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    co_return 1;
}

// Busy with waits that each take and give back a cancellation slot, each resumed by whichever
// thread is free; the last one never ends.
asio::awaitable<int> busy_then_never() {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int i = 0; i < 1000; ++i) {
        timer.expires_after(0s);
        co_await timer.async_wait(asio::use_awaitable);
    }
    timer.expires_after(1h);
    co_await timer.async_wait(asio::use_awaitable);
    co_return 2;
}

struct Tally {
    std::atomic<int> first{0};
    std::atomic<int> ended{0};
};

asio::awaitable<void> first_of_two(Tally& tally) {
    auto a = soon();
    auto b = busy_then_never();
    auto winner = co_await (std::move(a) || std::move(b));
    if (winner.index() == 0) ++tally.first;
    ++tally.ended;
}

TEST(Tasks, FirstOfTwoBranchesEndsCleanlyOnAPoolOfThreads) {
    Runtime rt(8);
    constexpr int kTasks = 2000;
    Tally tally;
    for (int i = 0; i < kTasks; ++i) spawn_detached(rt.executor(), first_of_two(tally), "race");
    EXPECT_TRUE(testing::eventually([&] { return tally.ended == kTasks; }, 120s, 10ms));
    EXPECT_EQ(tally.first, kTasks);
}

TEST(Tasks, EachTaskGetsAStrandOfItsOwnOnTheSameContext) {
    Runtime rt(2);
    auto plain = rt.executor();
    auto one = new_strand(plain);
    auto two = new_strand(one);  // of the context behind the strand, not nested in it
    EXPECT_NE(one, two);
    EXPECT_NE(one, plain);
    auto* inner = two.target<asio::strand<asio::io_context::executor_type>>();
    ASSERT_NE(inner, nullptr);
    EXPECT_EQ(asio::any_io_executor(inner->get_inner_executor()), plain);
}

}  // namespace
}  // namespace qorb::runtime

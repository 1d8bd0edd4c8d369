// Lanes beside the pool: each runs its tasks on one thread, they take new tasks in turn, and a
// runtime ends cleanly while tasks on the pool and on lanes wait for each other.
#include "runtime/lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace qorb::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Lanes, EachLaneRunsOnOneThreadAndNewTasksTakeTurns) {
    Runtime rt(4);
    auto first = next_lane(rt.context()).value();
    auto second = next_lane(rt.context()).value();
    std::mutex mu;
    std::set<std::thread::id> on_first, on_second;
    std::atomic<int> left{400};
    std::promise<void> done;
    auto record = [&](std::set<std::thread::id>& into) {
        {
            std::lock_guard lock(mu);
            into.insert(std::this_thread::get_id());
        }
        if (--left == 0) done.set_value();
    };
    // Posted from the pool's threads, as a server's accept loop hands out its clients.
    for (int i = 0; i < 200; ++i) {
        asio::post(rt.executor(), [&, first] { asio::post(first, [&] { record(on_first); }); });
        asio::post(rt.executor(), [&, second] { asio::post(second, [&] { record(on_second); }); });
    }
    ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    rt.stop();
    ASSERT_EQ(on_first.size(), 1u);
    ASSERT_EQ(on_second.size(), 1u);
    EXPECT_NE(*on_first.begin(), *on_second.begin());

    // A context that no runtime runs has none.
    asio::io_context bare;
    EXPECT_FALSE(next_lane(bare));
}

// A task's frame, and whether it has been destroyed.
struct Life {
    std::atomic<int> waiting{0};
    std::atomic<int> destroyed{0};
};
struct Mark {
    Life* life;
    ~Mark() { ++life->destroyed; }
};

asio::awaitable<void> wait_forever(Life* life) {
    Mark mark{life};
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    ++life->waiting;
    co_await timer.async_wait(asio::use_awaitable);
}

// Awaits a task on another executor, as a request read on a lane awaits a command on the pool.
asio::awaitable<void> wait_on(asio::any_io_executor other, Life* life) {
    Mark mark{life};
    co_await asio::co_spawn(other, wait_forever(life), asio::use_awaitable);
}

TEST(Lanes, ARuntimeEndsWhileThePoolAndTheLanesWaitForEachOther) {
    Life life;
    {
        Runtime rt(4);
        auto lane = next_lane(rt.context()).value();
        auto pool = new_strand(rt.executor());
        asio::co_spawn(lane, wait_on(pool, &life), asio::detached);
        asio::co_spawn(pool, wait_on(lane, &life), asio::detached);
        for (int i = 0; i < 1000 && life.waiting < 2; ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(life.waiting, 2);
    }
    // Every frame was destroyed, each while the context its work counts on still existed
    // (AddressSanitizer would see it otherwise).
    EXPECT_EQ(life.destroyed, 4);
}

}  // namespace
}  // namespace qorb::runtime

/*
 * Tests AsyncRwLock, AsyncMutex and AsyncRwCell on a real Runtime. The contention tests spawn many
 * tasks, each on its own strand, that hold a lock across a timer suspension and record who is
 * inside in atomics, then poll until every task has finished. The other tests build exact states
 * with try_lock and try_read guards. They check that a queued writer keeps later readers out, that
 * the mutex grants in arrival order on a one-thread runtime, and that a moved-from LockGuard
 * releases nothing.
 */
#include "runtime/async_lock.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::runtime {
namespace {

using namespace std::chrono_literals;

using testing::eventually;
using testing::run;

// A real timer wait, so the task truly suspends while holding the lock and may resume on another
// runtime thread.
asio::awaitable<void> pause(std::chrono::microseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

struct Occupancy {
    std::atomic<int> readers{0};
    std::atomic<int> writers{0};
    std::atomic<bool> violated{false};
    std::atomic<int> done{0};

    // Flags two writers at once, or one writer beside any reader: writers 1 with readers 1 sets
    // violated.
    void check() {
        int w = writers.load();
        if (w > 1 || (w == 1 && readers.load() > 0)) violated = true;
    }
};

asio::awaitable<void> writer_task(AsyncRwLock& lock, Occupancy& occ, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        LockGuard guard = co_await lock.write();
        ++occ.writers;
        // Checked before and after the pause, so an overlap that began during the suspension is
        // also caught.
        occ.check();
        co_await pause(50us);
        occ.check();
        --occ.writers;
    }
    // A task whose waiter was never woken never gets here, so done falls short of the task count.
    ++occ.done;
}

asio::awaitable<void> reader_task(AsyncRwLock& lock, Occupancy& occ, int rounds) {
    for (int i = 0; i < rounds; ++i) {
        LockGuard guard = co_await lock.read();
        ++occ.readers;
        occ.check();
        co_await pause(20us);
        occ.check();
        --occ.readers;
    }
    ++occ.done;
}

// Many tasks on the multi-threaded runtime, each holding the lock across a real suspension:
// writers never overlap anything, and every task finishes (nothing lost in the hand-off).
TEST(AsyncRwLock, WritersExcludeEveryoneUnderContention) {
    Runtime rt;
    AsyncRwLock lock;
    Occupancy occ;
    // 16 tasks of 50 rounds each make 800 acquisitions.
    constexpr int kWriters = 8, kReaders = 8, kRounds = 50;
    for (int i = 0; i < kWriters; ++i)
        co_spawn(qorb::runtime::new_strand(rt.executor()), writer_task(lock, occ, kRounds),
                 asio::detached);
    for (int i = 0; i < kReaders; ++i)
        co_spawn(qorb::runtime::new_strand(rt.executor()), reader_task(lock, occ, kRounds),
                 asio::detached);
    EXPECT_TRUE(eventually([&] { return occ.done == kWriters + kReaders; }, 20s));
    EXPECT_EQ(occ.done, kWriters + kReaders);
    EXPECT_FALSE(occ.violated);
    // Once every guard has gone, the lock must be back to idle.
    EXPECT_EQ(lock.readers(), 0u);
    EXPECT_FALSE(lock.write_locked());
}

TEST(AsyncMutex, SerialisesIncrementsAcrossSuspensions) {
    Runtime rt;
    AsyncMutex mutex;
    int counter = 0;  // only touched under the mutex
    std::atomic<int> done{0};
    auto task = [](AsyncMutex& m, int& c, std::atomic<int>& d) -> asio::awaitable<void> {
        for (int i = 0; i < 100; ++i) {
            LockGuard guard = co_await m.lock();
            // Read, suspend, then write: without exclusion two tasks could read the same value and
            // lose an increment. 10 tasks of 100 rounds must give exactly 1000.
            int seen = c;
            co_await pause(1us);
            c = seen + 1;
        }
        ++d;
    };
    for (int i = 0; i < 10; ++i)
        co_spawn(qorb::runtime::new_strand(rt.executor()), task(mutex, counter, done),
                 asio::detached);
    ASSERT_TRUE(eventually([&] { return done == 10; }, 20s));
    EXPECT_EQ(counter, 1000);
    EXPECT_FALSE(mutex.locked());
}

TEST(AsyncRwLock, ReadersShareAndAQueuedWriterBlocksLaterReaders) {
    Runtime rt;
    AsyncRwLock lock;
    LockGuard r1 = lock.try_read();
    LockGuard r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_EQ(lock.readers(), 2u);
    EXPECT_FALSE(lock.try_write());

    std::atomic<bool> wrote{false};
    auto writer = [](AsyncRwLock& l, std::atomic<bool>& w) -> asio::awaitable<void> {
        LockGuard g = co_await l.write();
        w = true;
    };
    co_spawn(qorb::runtime::new_strand(rt.executor()), writer(lock, wrote), asio::detached);
    // Wait until the writer is queued: then a new reader must not get in ahead of it.
    EXPECT_TRUE(eventually([&] { return !lock.try_read(); }));
    EXPECT_FALSE(wrote);

    r1.unlock();
    // The writer still waits while one reader, r2, remains.
    EXPECT_FALSE(wrote);
    r2.unlock();
    EXPECT_TRUE(eventually([&] { return wrote.load(); }));
    // The writer's guard goes when its task ends, just after it sets `wrote`.
    EXPECT_TRUE(eventually([&] { return static_cast<bool>(lock.try_write()); }, 10s));
}

TEST(AsyncMutex, GrantsInArrivalOrder) {
    Runtime rt(1);
    AsyncMutex mutex;
    LockGuard held = mutex.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(mutex.try_lock());

    std::mutex order_mu;
    std::vector<int> order;
    auto task = [](AsyncMutex& m, int id, std::mutex& om,
                   std::vector<int>& o) -> asio::awaitable<void> {
        LockGuard g = co_await m.lock();
        std::lock_guard l(om);
        o.push_back(id);
    };
    // One runtime thread and a round trip between spawns keep the arrival order known.
    for (int id = 0; id < 5; ++id) {
        co_spawn(qorb::runtime::new_strand(rt.executor()), task(mutex, id, order_mu, order),
                 asio::detached);
        run(rt, []() -> asio::awaitable<int> { co_return 0; }());
    }
    held.unlock();
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(order_mu);
        return order.size() == 5;
    }));
    std::lock_guard l(order_mu);
    // Tasks queued in spawn order 0 to 4 must be granted in that order.
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncRwCell, GuardsGiveAccessAndMovedGuardsReleaseOnce) {
    Runtime rt;
    // The cell starts as {1, 2}, and the write adds 3. Each reader then sees size 3, so the sum is
    // 6.
    AsyncRwCell<std::vector<int>> cell({1, 2});
    auto body = [](AsyncRwCell<std::vector<int>>& c) -> asio::awaitable<std::size_t> {
        {
            auto w = co_await c.write();
            // The braces end the write guard here; otherwise the read below would wait on this
            // task's own writer for ever.
            w->push_back(3);
        }
        auto r = co_await c.read();
        auto r2 = co_await c.read();  // readers share
        co_return r->size() + r2->size();
    };
    EXPECT_EQ(run(rt, body(cell)), 6u);

    AsyncMutex m;
    LockGuard a = m.try_lock();
    LockGuard b = std::move(a);
    EXPECT_FALSE(a);
    a.unlock();  // moved-from: no effect
    // b now owns the lock, so unlocking a changed nothing.
    EXPECT_TRUE(m.locked());
    // Assigning an empty guard releases the lock b held.
    b = LockGuard();
    EXPECT_FALSE(m.locked());
}

}  // namespace
}  // namespace qorb::runtime

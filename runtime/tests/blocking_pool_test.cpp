// The blocking pool's shares: calls of one kind that never end hold only their kind's share,
// and a call of any other kind still runs; and a thread the system cannot give leaves the call
// waiting for another, with the pool's count true (its end waits for that count).
#include "runtime/blocking_pool.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace qorb::runtime {
namespace {

using namespace std::chrono_literals;

constexpr BlockingKind kAllKinds[] = {BlockingKind::files, BlockingKind::children,
                                      BlockingKind::notifications, BlockingKind::links,
                                      BlockingKind::lookups};

BlockingLoad load_of(std::initializer_list<std::pair<BlockingKind, KindLoad>> kinds) {
    BlockingLoad load{};
    for (const auto& [kind, l] : kinds) load[static_cast<std::size_t>(kind)] = l;
    return load;
}

TEST(BlockingKinds, TheOldestCallWhoseKindHasRoomStartsNext) {
    using K = BlockingKind;
    const std::size_t files = blocking_share(K::files);
    const std::size_t notes = blocking_share(K::notifications);
    struct Case {
        const char* name;
        BlockingLoad load;
        std::optional<BlockingKind> next;
        std::size_t startable;
    };
    const Case cases[] = {
        {"nothing waits", load_of({{K::files, {.running = 3}}}), std::nullopt, 0},
        {"one call waits", load_of({{K::links, {.waiting = 1, .oldest = 7}}}), K::links, 1},
        {"the oldest of two kinds",
         load_of(
             {{K::files, {.waiting = 2, .oldest = 9}}, {K::lookups, {.waiting = 1, .oldest = 4}}}),
         K::lookups, 3},
        {"a kind at its share waits, however old its call",
         load_of({{K::notifications, {.running = notes, .waiting = 18, .oldest = 1}},
                  {K::files, {.waiting = 1, .oldest = 20}}}),
         K::files, 1},
        {"every waiting kind at its share",
         load_of({{K::notifications, {.running = notes, .waiting = 18, .oldest = 1}},
                  {K::files, {.running = files, .waiting = 5, .oldest = 2}}}),
         std::nullopt, 0},
        {"a kind starts no more than the room in its share",
         load_of({{K::files, {.running = files - 2, .waiting = 5, .oldest = 3}},
                  {K::children, {.waiting = 9, .oldest = 2}}}),
         K::children, 2 + blocking_share(K::children)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(next_kind(c.load), c.next);
        EXPECT_EQ(startable(c.load), c.startable);
    }
}

// A call that holds its thread until the test opens the gate.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
};

BlockingJob gated(std::shared_ptr<Gate> gate, std::shared_ptr<std::atomic<int>> running,
                  std::shared_ptr<std::atomic<int>> most) {
    return [gate, running, most]() -> BlockingCompletion {
        const int now = ++*running;
        int seen = most->load();
        while (now > seen && !most->compare_exchange_weak(seen, now)) {
        }
        gate->opened.wait();
        --*running;
        return nullptr;
    };
}

BlockingJob signalling(std::shared_ptr<std::promise<void>> done) {
    return [done]() -> BlockingCompletion { return [done] { done->set_value(); }; };
}

TEST(BlockingPool, CallsOfOneKindThatNeverEndHoldOnlyTheirShare) {
    for (const BlockingKind stuck : kAllKinds) {
        SCOPED_TRACE(static_cast<int>(stuck));
        auto gate = std::make_shared<Gate>();
        auto running = std::make_shared<std::atomic<int>>(0);
        auto most = std::make_shared<std::atomic<int>>(0);
        {
            asio::execution_context context;
            const int share = static_cast<int>(blocking_share(stuck));
            for (std::size_t i = 0; i < kBlockingThreads + 4; ++i)
                run_blocking(context, stuck, gated(gate, running, most));
            for (int i = 0; i < 500 && running->load() < share; ++i)
                std::this_thread::sleep_for(10ms);
            EXPECT_EQ(running->load(), share);
            for (const BlockingKind other : kAllKinds) {
                if (other == stuck) continue;
                auto done = std::make_shared<std::promise<void>>();
                auto answered = done->get_future();
                run_blocking(context, other, signalling(done));
                EXPECT_EQ(answered.wait_for(10s), std::future_status::ready)
                    << "a call of kind " << static_cast<int>(other) << " waited";
            }
            EXPECT_EQ(most->load(), share);
            gate->open.set_value();
        }  // the context's end waits for every call, the waiting ones included
        EXPECT_EQ(running->load(), 0);
        EXPECT_EQ(most->load(), static_cast<int>(blocking_share(stuck)));
    }
}

// In a child process of its own, whose user may start no further thread until `allow` is
// called: the pool must neither throw nor lose count when it cannot start a thread.
struct WithoutThreads {
    rlimit before{};
    WithoutThreads() {
        alarm(20);  // a pool whose end waits for ever ends the child instead
        ::getrlimit(RLIMIT_NPROC, &before);
        rlimit none = before;
        none.rlim_cur = 1;
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(10);
        // Root's threads are not counted: the limit holds only for another user.
        if (::geteuid() == 0) {
            const passwd* nobody = ::getpwnam("nobody");
            if (!nobody || ::setuid(nobody->pw_uid) != 0) std::_Exit(11);
        }
        std::thread probe;
        try {
            probe = std::thread([] {});
        } catch (const std::system_error&) {
            return;
        }
        probe.join();
        std::_Exit(12);  // threads still start: the case cannot be shown here
    }
    void allow() {
        if (::setrlimit(RLIMIT_NPROC, &before) != 0) std::_Exit(13);
    }
};

bool within(std::future<void>& f, std::chrono::milliseconds limit) {
    return f.wait_for(limit) == std::future_status::ready;
}

void a_call_waits_for_the_first_thread_that_starts() {
    WithoutThreads limited;
    auto first = std::make_shared<std::promise<void>>();
    auto first_done = first->get_future();
    {
        asio::execution_context context;
        run_blocking(context, BlockingKind::files, signalling(first));
        if (within(first_done, 200ms)) std::_Exit(20);  // ran with no thread?
        limited.allow();
        auto second = std::make_shared<std::promise<void>>();
        auto second_done = second->get_future();
        run_blocking(context, BlockingKind::files, signalling(second));
        if (!within(first_done, 10s) || !within(second_done, 10s)) std::_Exit(21);
    }  // the end waits for the threads the pool counts
    std::_Exit(0);
}

void a_call_waits_for_the_thread_that_runs() {
    auto gate = std::make_shared<Gate>();
    auto running = std::make_shared<std::atomic<int>>(0);
    auto most = std::make_shared<std::atomic<int>>(0);
    std::optional<asio::execution_context> context(std::in_place);
    run_blocking(*context, BlockingKind::files, gated(gate, running, most));
    for (int i = 0; i < 500 && running->load() == 0; ++i) std::this_thread::sleep_for(10ms);
    WithoutThreads limited;
    auto second = std::make_shared<std::promise<void>>();
    auto second_done = second->get_future();
    run_blocking(*context, BlockingKind::files, signalling(second));
    if (within(second_done, 200ms)) std::_Exit(30);  // ran beside a busy thread?
    gate->open.set_value();
    if (!within(second_done, 10s)) std::_Exit(31);
    context.reset();  // the end waits for the one thread the pool counts
    std::_Exit(0);
}

TEST(BlockingPoolDeathTest, AThreadThatCannotStartLeavesTheCallWaitingForAnother) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(a_call_waits_for_the_first_thread_that_starts(), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(a_call_waits_for_the_thread_that_runs(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qorb::runtime

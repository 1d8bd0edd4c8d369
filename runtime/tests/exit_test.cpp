// The end of a runtime with work in flight: what its exit owner holds is ended first, and the
// blocking pool's end is bounded. A call left running must answer nobody: its completion
// would post into a runtime that has gone (AddressSanitizer reports that as a use after free).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "runtime/runtime.hpp"

namespace qorb::runtime {
namespace {

using namespace std::chrono_literals;

// A blocking call that ends when the test says so.
struct Gate {
    std::promise<void> open;
    std::shared_future<void> opened = open.get_future().share();
};

// Parameters, not a lambda's captures: the frame outlives the lambda that would make it.
asio::awaitable<void> call_through_the_gate(std::shared_ptr<Gate> gate,
                                            std::shared_ptr<std::promise<void>> started,
                                            std::shared_ptr<std::atomic<bool>> answered,
                                            std::shared_ptr<std::atomic<bool>> ended) {
    auto wait = [gate, started, ended] {
        started->set_value();
        gate->opened.wait();
        ended->store(true);
    };
    co_await blocking(BlockingKind::files, std::move(wait));
    answered->store(true);
}

struct Case {
    const char* name;
    bool ends_within_bound;
};

TEST(RuntimeExit, BlockingCallsAtTheEnd) {
    const Case cases[] = {
        {"a call that ends within the bound completes before the runtime goes", true},
        {"a call still running at the bound is left, and answers nobody", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto gate = std::make_shared<Gate>();
        auto started = std::make_shared<std::promise<void>>();
        auto answered = std::make_shared<std::atomic<bool>>(false);
        auto ended = std::make_shared<std::atomic<bool>>(false);
        auto rt = std::make_unique<Runtime>(2);
        spawn_detached(rt->executor(), call_through_the_gate(gate, started, answered, ended),
                       "blocking call");
        started->get_future().wait();
        if (c.ends_within_bound) gate->open.set_value();
        rt->stop();
        EXPECT_EQ(rt->end_owned(c.ends_within_bound ? 10s : 100ms), c.ends_within_bound);
        rt.reset();  // the pool no longer waits for the call
        if (!c.ends_within_bound) {
            gate->open.set_value();
            for (int i = 0; i < 200 && !ended->load(); ++i) std::this_thread::sleep_for(10ms);
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_TRUE(ended->load());
        if (!c.ends_within_bound) {
            EXPECT_FALSE(answered->load());
        }
    }
}

// Records how it is ended, and how many stops of its kind had come when its end began to wait;
// one that does not end holds its end until the deadline.
struct Poster {
    explicit Poster(std::shared_ptr<std::atomic<int>> all_stops = {}, bool ends = true)
        : all_stops(all_stops ? std::move(all_stops) : std::make_shared<std::atomic<int>>(0)),
          ends(ends) {}
    const std::shared_ptr<std::atomic<int>> all_stops;
    const bool ends;
    std::atomic<int> stops{0};
    std::atomic<int> shutdowns{0};
    std::atomic<int> stops_before_the_wait{0};
    void stop() {
        ++stops;
        ++*all_stops;
    }
    bool shutdown(ExitDeadline deadline) {
        ++shutdowns;
        stops_before_the_wait = all_stops->load();
        if (!ends) std::this_thread::sleep_until(deadline);
        return ends;
    }
};

TEST(RuntimeExit, TheOwnerEndsWhatIsStillAlive) {
    Runtime rt(2);
    auto alive = std::make_shared<Poster>();
    auto gone = std::make_shared<Poster>();
    adopt_for_exit(rt.context(), alive);
    adopt_for_exit(rt.context(), gone);
    std::weak_ptr<Poster> gone_weak = gone;
    gone.reset();
    rt.stop();
    EXPECT_TRUE(rt.end_owned(1s));
    EXPECT_TRUE(rt.end_owned(1s));
    EXPECT_EQ(alive->stops, 1);
    EXPECT_EQ(alive->shutdowns, 1);
    EXPECT_TRUE(gone_weak.expired());
    // Adopted after the end: ended at once.
    auto late = std::make_shared<Poster>();
    adopt_for_exit(rt.context(), late);
    EXPECT_EQ(late->stops, 1);
    EXPECT_EQ(late->shutdowns, 1);
}

// One thing that does not end holds the end until the bound, no longer, and costs the others
// nothing: every thing is asked to stop before the end waits for any.
TEST(RuntimeExit, AThingThatDoesNotEndHoldsTheEndOnlyUntilTheBound) {
    Runtime rt(2);
    auto all_stops = std::make_shared<std::atomic<int>>(0);
    auto stuck = std::make_shared<Poster>(all_stops, false);
    auto after = std::make_shared<Poster>(all_stops);
    adopt_for_exit(rt.context(), stuck);
    adopt_for_exit(rt.context(), after);
    rt.stop();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(rt.end_owned(300ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 10s);
    EXPECT_EQ(stuck->stops_before_the_wait, 2);
    EXPECT_EQ(after->stops, 1);
    EXPECT_EQ(after->shutdowns, 1);
}

}  // namespace
}  // namespace qorb::runtime

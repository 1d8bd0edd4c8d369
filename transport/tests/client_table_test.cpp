// Who gives up a slot when a client arrives at a full table.
#include "transport/client_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qorb::transport {
namespace {

using namespace std::chrono_literals;
using Phase = ClientSlot::Phase;
using Clock = ClientSlot::Clock;

struct Held {
    Phase phase;
    Clock::duration since;  // how long ago the client arrived or last completed a frame
    bool served = false;    // a waiting client: it has had a request answered
};

// The client's lane has started it: from now on it can be displaced.
std::shared_ptr<ClientSlot> started(std::shared_ptr<ClientSlot> slot) {
    EXPECT_TRUE(slot->on_displaced([] {}));
    return slot;
}

// A table whose clients stand as `held` says, at time `now`.
std::vector<std::shared_ptr<ClientSlot>> fill(ClientTable& table, const std::vector<Held>& held,
                                              Clock::time_point now) {
    std::vector<std::shared_ptr<ClientSlot>> slots;
    for (const auto& h : held) {
        const auto at = now - h.since;
        auto admitted = table.admit(h.served ? at - 1h : at);
        EXPECT_TRUE(admitted && !admitted->displaced_another);
        auto& slot = admitted->slot;
        if (h.phase != Phase::Waiting || h.served) {
            EXPECT_TRUE(slot->start_handling());
        }
        if (h.phase == Phase::Answering || h.served) slot->start_answering(at);
        if (h.served) {
            EXPECT_TRUE(slot->answered(at));
        }
        slots.push_back(slot);
    }
    return slots;
}

// A client being written its answer counts as waiting since the answer started: one that does
// not read what it asked for holds its slot no better than one that sends nothing. A newcomer
// has a head start until it sends its first request: under churn it would otherwise be the
// first displaced before its lane had read that request.
TEST(ClientTable, ANewcomerTakesAFreeSlotOrTheOneOfTheClientThatHasWaitedLongest) {
    const auto W = Phase::Waiting, H = Phase::Handling, A = Phase::Answering;
    struct Case {
        const char* name;
        std::size_t capacity;
        std::vector<Held> held;
        int displaced;  // index into held; -1: a free slot; -2: no slot at all
    } cases[] = {
        {"room left", 3, {{W, 90s}, {W, 100s}}, -1},
        {"full, all waiting", 3, {{W, 10s}, {W, 30s}, {W, 20s}}, 1},
        {"a client that only just connected", 2, {{W, 5s}, {W, 0s}}, 0},
        {"the longest waiting is in the handler", 3, {{H, 60s}, {W, 10s}, {W, 20s}}, 2},
        {"the longest waiting has not taken its answer", 3, {{W, 10s}, {A, 90s}, {W, 20s}}, 1},
        {"an answer started just now", 3, {{W, 10s}, {A, 0s}, {W, 20s}}, 2},
        {"the only one not in the handler waited least", 3, {{H, 60s}, {H, 50s}, {A, 1s}}, 2},
        {"every client in the handler", 2, {{H, 60s}, {H, 50s}}, -2},
        {"a newcomer yet to send its request has a head start",
         2,
         {{W, 500ms}, {W, 100ms, true}},
         1},
        {"of a second", 2, {{W, 1100ms}, {W, 100ms, true}}, 0},
        {"served clients have none", 2, {{W, 500ms, true}, {W, 100ms, true}}, 0},
        {"newcomers within their head start are not displaced", 2, {{W, 900ms}, {W, 10ms}}, -2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClientTable table(c.capacity);
        const auto now = Clock::now();
        auto slots = fill(table, c.held, now);
        int woken = 0;
        for (auto& slot : slots) slot->on_displaced([&] { ++woken; });

        auto admitted = table.admit(now);
        if (c.displaced == -2) {
            EXPECT_FALSE(admitted);
            EXPECT_EQ(woken, 0);
            continue;
        }
        ASSERT_TRUE(admitted);
        EXPECT_EQ(admitted->displaced_another, c.displaced >= 0);
        EXPECT_EQ(admitted->slot->phase(), Phase::Waiting);
        EXPECT_EQ(woken, c.displaced >= 0 ? 1 : 0);
        for (std::size_t i = 0; i < slots.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(slots[i]->phase() == Phase::Displaced, static_cast<int>(i) == c.displaced);
        }
        EXPECT_EQ(table.size(), std::min(c.capacity, c.held.size() + 1));
    }
}

TEST(ClientTable, ADisplacedClientServesNoFurtherRequestAndFreesNoSlotWhenItEnds) {
    ClientTable table(1);
    const auto now = Clock::now();
    auto first = started(table.admit(now - 10s)->slot);
    auto second = table.admit(now);
    ASSERT_TRUE(second && second->displaced_another);
    // Its request arrived just too late: it is not served.
    EXPECT_FALSE(first->start_handling());
    table.leave(first);
    EXPECT_EQ(table.size(), 1u);
    // The newcomer's slot is its own until it leaves.
    started(second->slot);
    auto third = table.admit(now + kNewcomerHeadStart);
    ASSERT_TRUE(third && third->displaced_another);
    EXPECT_EQ(second->slot->phase(), Phase::Displaced);
    table.leave(third->slot);
    EXPECT_EQ(table.size(), 0u);
}

TEST(ClientTable, AClientDisplacedWhileItsAnswerIsWrittenServesNoFurtherRequest) {
    ClientTable table(1);
    const auto now = Clock::now();
    auto reader = started(table.admit(now - 10s)->slot);
    ASSERT_TRUE(reader->start_handling());
    reader->start_answering(now - 5s);
    auto newcomer = table.admit(now);
    ASSERT_TRUE(newcomer && newcomer->displaced_another);
    EXPECT_FALSE(reader->answered(now));
    EXPECT_EQ(reader->phase(), Phase::Displaced);
    EXPECT_FALSE(reader->start_handling());
}

// Under churn, a newcomer's lane may not have looked at it before many more have come: it is
// not displaced before it has had that chance to read its request.
TEST(ClientTable, AClientIsNotDisplacedBeforeItsLaneHasStartedIt) {
    ClientTable table(1);
    auto early = table.admit(Clock::now() - 1h)->slot;
    EXPECT_FALSE(table.admit(Clock::now()));
    bool woken = false;
    EXPECT_TRUE(early->on_displaced([&] { woken = true; }));
    ASSERT_TRUE(table.admit(Clock::now()));
    EXPECT_TRUE(woken);
    EXPECT_EQ(early->phase(), Phase::Displaced);
}

TEST(ClientTable, AClientThatMovedOnIsNotDisplaced) {
    ClientTable table(2);
    const auto now = Clock::now();
    auto a = started(table.admit(now - 30s)->slot);
    auto b = started(table.admit(now - 20s)->slot);
    // a's request arrives, is answered and a waits again: now b has waited longest.
    ASSERT_TRUE(a->start_handling());
    a->start_answering(now - 1s);
    ASSERT_TRUE(a->answered(now));
    ASSERT_TRUE(table.admit(now));
    EXPECT_EQ(a->phase(), Phase::Waiting);
    EXPECT_EQ(b->phase(), Phase::Displaced);
}

// The full table is reported once per run of displacements; only a quiet minute ends a run,
// however many clients come and go in between.
TEST(DisplacementRun, ARunEndsOnlyAfterAQuietPeriod) {
    struct Case {
        const char* name;
        std::vector<Clock::duration> at;  // when clients were displaced
        std::vector<bool> starts;
    } cases[] = {
        {"the first displacement starts a run", {0s}, {true}},
        {"a burst is one run", {0s, 1ms, 2ms, 2ms}, {true, false, false, false}},
        {"a run goes on while displacements keep coming",
         {0s, 50s, 100s, 150s},
         {true, false, false, false}},
        {"a quiet minute ends it", {0s, 60s, 119s, 180s}, {true, true, false, true}},
        {"just under a minute does not", {0s, 59999ms}, {true, false}},
    };
    const auto start = Clock::now();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DisplacementRun run(1min);
        for (std::size_t i = 0; i < c.at.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(run.displaced(start + c.at[i]), c.starts[i]);
        }
    }
}

// Clients move their times on their own threads while newcomers displace them: more clients
// than the table holds, every displaced one coming back at once, and every exchange making
// its client the one that waited least. Whom to displace is chosen while the times move; a
// choice that reads them more than once sees an order that changes under it (a sort then ran
// off the table's ends). Run under ThreadSanitizer and AddressSanitizer in CI.
TEST(ClientTable, ChoosesWhomToDisplaceWhileOtherThreadsMoveTheTimes) {
    constexpr std::size_t kCapacity = 64;
    constexpr int kThreads = 6;
    constexpr std::size_t kClientsPerThread = 16;
    constexpr int kDisplacements = 5000;
    constexpr auto kLimit = 5s;
    ClientTable table(kCapacity);
    // One clock for all, which only moves forward, as the service's does.
    const auto start = Clock::now();
    std::atomic<Clock::rep> ticks{0};
    auto now = [&] { return start + Clock::duration(ticks.fetch_add(1) + 1); };
    std::atomic<int> displacements{0};
    std::atomic<bool> overfull{false};
    auto done = [&] { return displacements >= kDisplacements || Clock::now() - start >= kLimit; };

    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            std::vector<std::shared_ptr<ClientSlot>> clients(kClientsPerThread);
            for (std::size_t step = 0; !done(); ++step) {
                auto& slot = clients[step % kClientsPerThread];
                if (slot && slot->start_handling()) {
                    slot->start_answering(now());
                    slot->answered(now());
                    continue;
                }
                if (slot) table.leave(slot);  // displaced: it comes back as a newcomer
                auto admitted = table.admit(now());
                slot = admitted ? started(admitted->slot) : nullptr;
                if (admitted && admitted->displaced_another) ++displacements;
                if (table.size() > kCapacity) overfull = true;
            }
            for (auto& slot : clients)
                if (slot) table.leave(slot);
        });
    for (auto& t : threads) t.join();
    EXPECT_GT(displacements, 0);
    EXPECT_FALSE(overfull);
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace qorb::transport

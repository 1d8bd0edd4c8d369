// Who gives up a slot when a client arrives at a full table.
#include "transport/client_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace qorb::transport {
namespace {

using namespace std::chrono_literals;
using Phase = ClientSlot::Phase;
using Clock = ClientSlot::Clock;

const PeerId kApp{501, 100};       // the application: one connection, a status every 100 ms
const PeerId kCrowd{65534, 200};   // a crowd's process
const PeerId kCrowd2{65534, 201};  // another process of the crowd's user
const PeerId kOther{0, 300};       // a process of another user

// Slots alike: `count` clients of `peer` (or of `count` peers from it on), standing the same
// way.
struct Group {
    PeerId peer;
    int count;
    bool displaceable;    // looked at, and waiting for a request or for its answer to be taken
    bool answered;        // has taken an answer
    Clock::duration ago;  // since its last frame (or its arrival)
    enum Spread { OneProcess, ProcessEach, UserEach } spread = OneProcess;
};

constexpr int kFree = -2;     // the newcomer takes a free slot
constexpr int kRefused = -1;  // the newcomer is closed

// Each row is a table as the accept loop saw it at `now` (a clock the test sets), and the peer
// of a newcomer; the newcomer takes a free slot, or the slot of one of group `placed`'s
// clients, or is refused. The first rows are the crowds under which the application's client
// used to be the one displaced: ranked by wait alone, the client that waits politely between
// requests is first in line.
TEST(PlaceNewcomer, TheSlotComesFromThePeerRankedHighestThatHasOneToGive) {
    const auto probe = Group{kApp, 1, true, true, 90ms};
    struct Case {
        const char* name;
        std::vector<Group> groups;
        PeerId newcomer;
        int placed;
        std::size_t capacity = 0;  // 0: the table is full
    } cases[] = {
        {"300 clients that reconnect before they are a second old",
         {probe, {kCrowd, 200, true, true, 20ms}, {kCrowd, 55, false, false, 1ms}},
         kCrowd,
         1},
        {"300 pipeliners, between requests or inside the handler",
         {probe, {kCrowd, 100, true, true, 0ms}, {kCrowd, 155, false, true, 0ms}},
         kCrowd,
         1},
        {"a mix of pipelining, non-reading, churning and reconnecting processes",
         {probe,
          {kCrowd, 60, true, true, 0ms},          // pipelining
          {kCrowd2, 100, true, true, 1500ms},     // not reading: answers untaken
          {{65534, 202}, 40, true, false, 5ms},   // churning
          {{65534, 203}, 55, true, true, 30ms}},  // reconnecting
         {65534, 203},
         2},
        {"idle connections made at once: the oldest the lanes have looked at",
         {probe, {kCrowd, 100, true, false, 300ms}, {kCrowd, 155, false, false, 400ms}},
         kOther,
         1},
        {"by user first, though one of its processes holds fewer than another user's",
         {{kCrowd, 60, true, true, 2s},
          {kCrowd2, 60, true, true, 1s},
          {kOther, 100, true, true, 9s}},
         kApp,
         0},
        {"then by process",
         {{kCrowd, 40, true, true, 9s},
          {kCrowd2, 60, true, true, 1s},
          {kOther, 90, true, true, 9s}},
         kApp,
         1},
        {"within the process, a client never answered before any answered one",
         {probe, {kCrowd, 10, true, true, 9s}, {kCrowd, 1, true, false, 1ms}},
         kOther,
         2},
        {"within the process, the longest waiting",
         {probe, {kCrowd, 10, true, true, 1s}, {kCrowd, 1, true, true, 2s}},
         kOther,
         2},
        {"the newcomer counts for its own peer",
         {{kApp, 2, true, true, 9s}, {kOther, 2, true, true, 1s}},
         kOther,
         1},
        {"a table of one: the application's own connection gives way to its next",
         {probe},
         kApp,
         0},

        // The peer that holds the most has nothing to give: the next one does, or no one.
        {"the top peer with every client inside the handler: the next peer gives",
         {probe, {kCrowd, 250, false, true, 1s}, {kOther, 5, true, true, 10ms}},
         {501, 101},
         2},
        {"the top peer's clients not looked at yet: the next peer gives",
         {probe, {kCrowd, 250, false, false, 1s}, {kOther, 5, true, true, 10ms}},
         {501, 101},
         2},
        {"the top peer with every client inside the handler, and no peer between: the "
         "application's own connection is not closed for its next",
         {probe, {kCrowd, 255, false, true, 1s}},
         kApp,
         kRefused},
        {"... nor for another of its user's processes",
         {probe, {kCrowd, 255, false, true, 1s}},
         {501, 101},
         kRefused},
        {"... but a connection of its that was never answered gives way",
         {probe, {kApp, 1, true, false, 5s}, {kCrowd, 254, false, true, 1s}},
         kApp,
         1},
        {"idle connections the lanes have not looked at yet: the newcomer is refused",
         {probe, {kCrowd, 255, false, false, 400ms}},
         kOther,
         kRefused},
        {"the newcomer as the top peer, with every client inside the handler",
         {probe, {kCrowd, 255, false, true, 1s}},
         kCrowd,
         kRefused},
        {"the newcomer as the top peer, with a client between requests",
         {probe, {kCrowd, 254, false, true, 1s}, {kCrowd, 1, true, true, 1ms}},
         kCrowd,
         2},

        // Ties.
        {"tied users: the process that holds more gives, whatever its user",
         {{kCrowd, 5, true, true, 9s, Group::ProcessEach}, {kOther, 5, true, true, 1s}},
         kApp,
         1},
        {"tied 1-slot processes of one user: the newcomer goes, not a client answered",
         {{{65534, 100}, 1, true, true, 90ms},
          {{65534, 1000}, 255, true, true, 20ms, Group::ProcessEach}},
         {65534, 5000},
         kRefused},
        {"tied 1-slot users: the same",
         {probe, {{1000, 1000}, 255, true, true, 20ms, Group::UserEach}},
         {5000, 5000},
         kRefused},
        {"tied 1-slot processes: one never answered goes first",
         {{{65534, 100}, 1, true, true, 90ms},
          {{65534, 1000}, 254, true, true, 20ms, Group::ProcessEach},
          {{65534, 2000}, 1, true, false, 1ms}},
         {65534, 5000},
         2},

        // Free slots, and the few kept for the peers that another outranks.
        {"a free slot beyond the reserve is anyone's",
         {probe, {kCrowd, 200, false, true, 1s}},
         kCrowd,
         kFree,
         256},
        {"the reserve is not for the peer that holds the most",
         {probe, {kCrowd, 240, false, true, 1s}},
         kCrowd,
         kRefused,
         256},
        {"... which gives up its own client for its newcomer there",
         {probe, {kCrowd, 239, false, true, 1s}, {kCrowd, 1, true, true, 1ms}},
         kCrowd,
         2,
         256},
        {"the reserve is for the others",
         {probe, {kCrowd, 240, false, true, 1s}},
         kOther,
         kFree,
         256},
        {"... the application's next connection among them",
         {probe, {kCrowd, 240, false, true, 1s}},
         kApp,
         kFree,
         256},
        {"a crowd of one user's processes, one slot each, does not take it",
         {probe, {{65534, 1000}, 240, true, true, 20ms, Group::ProcessEach}},
         {65534, 5000},
         kRefused,
         256},
        {"... nor one of as many users, each of whom ties with the others",
         {{{1000, 1000}, 240, true, true, 20ms, Group::UserEach}},
         {5000, 5000},
         kRefused,
         256},
    };
    const auto now = ClientSlot::Clock::time_point(1000h);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SlotView> views;
        std::vector<int> group_of;
        for (std::size_t g = 0; g < c.groups.size(); ++g)
            for (int i = 0; i < c.groups[g].count; ++i) {
                const auto& h = c.groups[g];
                auto peer = h.peer;
                const auto n = static_cast<std::uint32_t>(i);
                if (h.spread == Group::ProcessEach) peer.pid += n;
                if (h.spread == Group::UserEach) peer = PeerId{peer.uid + n, peer.pid + n};
                views.push_back(SlotView{peer, h.displaceable, h.answered, now - h.ago});
                group_of.push_back(static_cast<int>(g));
            }
        const auto capacity = c.capacity ? c.capacity : views.size();
        // The order of the slots plays no part.
        for (bool reversed : {false, true}) {
            if (reversed) {
                std::reverse(views.begin(), views.end());
                std::reverse(group_of.begin(), group_of.end());
            }
            const auto placed = place_newcomer(views, capacity, c.newcomer);
            switch (placed.kind) {
                case Placement::Kind::Free:
                    EXPECT_EQ(c.placed, kFree);
                    break;
                case Placement::Kind::Refuse:
                    EXPECT_EQ(c.placed, kRefused);
                    break;
                case Placement::Kind::Displace:
                    ASSERT_LT(placed.displaced, views.size());
                    EXPECT_EQ(group_of[placed.displaced], c.placed);
                    break;
            }
        }
    }
}

// The lane has started the client and looked at its socket (found nothing): from now on it
// can be displaced.
std::shared_ptr<ClientSlot> looked_at(std::shared_ptr<ClientSlot> slot) {
    EXPECT_TRUE(slot->on_displaced([] {}));
    slot->waits_for_request();
    return slot;
}

TEST(ClientTable, ADisplacedClientServesNoFurtherRequestAndFreesNoSlotWhenItEnds) {
    ClientTable table(1);
    const auto now = Clock::now();
    auto first = looked_at(table.admit(kApp, now - 10s)->slot);
    auto second = table.admit(kApp, now);
    ASSERT_TRUE(second && second->displaced_another);
    // Its request arrived just too late: it is not served.
    EXPECT_FALSE(first->start_handling());
    table.leave(first);
    EXPECT_EQ(table.size(), 1u);
    // The newcomer's slot is its own until it leaves.
    looked_at(second->slot);
    auto third = table.admit(kApp, now);
    ASSERT_TRUE(third && third->displaced_another);
    EXPECT_EQ(second->slot->phase(), Phase::Displaced);
    table.leave(third->slot);
    EXPECT_EQ(table.size(), 0u);
}

TEST(ClientTable, AClientDisplacedWhileItsAnswerIsWrittenServesNoFurtherRequest) {
    ClientTable table(1);
    const auto now = Clock::now();
    auto reader = looked_at(table.admit(kCrowd, now - 10s)->slot);
    ASSERT_TRUE(reader->start_handling());
    reader->start_answering(now - 5s);
    auto newcomer = table.admit(kCrowd, now);
    ASSERT_TRUE(newcomer && newcomer->displaced_another);
    EXPECT_FALSE(reader->answered(now));
    EXPECT_EQ(reader->phase(), Phase::Displaced);
    EXPECT_FALSE(reader->start_handling());
}

// Under churn, a newcomer's lane may not have looked at it before many more have come: it is
// not displaced before that look, where the request it sent with its connection is read. A
// client whose request was there at the look goes into the handler; one that had sent nothing
// can be displaced from then on, with no time of grace.
TEST(ClientTable, AClientIsDisplacedOnlyOnceItsLaneHasLookedAtIt) {
    ClientTable table(1);
    auto early = table.admit(kCrowd, Clock::now() - 1h)->slot;
    EXPECT_FALSE(table.admit(kCrowd, Clock::now()));
    bool woken = false;
    EXPECT_TRUE(early->on_displaced([&] { woken = true; }));
    EXPECT_FALSE(table.admit(kCrowd, Clock::now())) << "started, not looked at";
    early->waits_for_request();
    ASSERT_TRUE(table.admit(kCrowd, Clock::now()));
    EXPECT_TRUE(woken);
    EXPECT_EQ(early->phase(), Phase::Displaced);

    ClientTable other(1);
    auto sent_at_once = other.admit(kCrowd, Clock::now())->slot;
    EXPECT_TRUE(sent_at_once->on_displaced([] {}));
    EXPECT_TRUE(sent_at_once->start_handling());
    EXPECT_FALSE(other.admit(kCrowd, Clock::now())) << "inside the handler";
}

// A client that sends its next request before it takes its answer waits for it like any other
// between two requests: a newcomer of its peer can take its slot then.
TEST(ClientTable, APipeliningClientIsDisplacedBetweenItsRequests) {
    ClientTable table(1);
    auto piping = table.admit(kCrowd, Clock::now())->slot;
    EXPECT_TRUE(piping->on_displaced([] {}));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(piping->start_handling());
        EXPECT_FALSE(table.admit(kCrowd, Clock::now()));
        piping->start_answering(Clock::now());
        ASSERT_TRUE(piping->answered(Clock::now()));
    }
    // Its next request read, the lane given back to the others before it is handled.
    auto admitted = table.admit(kCrowd, Clock::now());
    ASSERT_TRUE(admitted && admitted->displaced_another);
    EXPECT_FALSE(piping->start_handling());
}

// The last slots are kept for the peers that another outranks: a crowd takes the rest and no
// more; the application and another user's client get in beside it without taking anything
// from it. Its own newcomers are closed while it has nothing to give, and take the slots of
// its clients that wait between requests.
TEST(ClientTable, TheLastSlotsAreKeptForThePeersThatAnotherOutranks) {
    ClientTable table(32);
    ASSERT_EQ(reserved_slots(32), 2u);
    const auto now = Clock::now();
    std::vector<std::shared_ptr<ClientSlot>> crowd;
    for (int i = 0; i < 30; ++i) {
        auto admitted = table.admit(kCrowd, now);
        ASSERT_TRUE(admitted && !admitted->displaced_another);
        crowd.push_back(admitted->slot);
    }
    EXPECT_FALSE(table.admit(kCrowd, now)) << "its clients not looked at yet";
    for (auto peer : {kApp, kOther}) {
        auto admitted = table.admit(peer, now);
        ASSERT_TRUE(admitted && !admitted->displaced_another);
    }
    EXPECT_EQ(table.size(), 32u);
    looked_at(crowd[7]);
    auto admitted = table.admit(kCrowd, now);
    ASSERT_TRUE(admitted && admitted->displaced_another);
    EXPECT_EQ(crowd[7]->phase(), Phase::Displaced);
}

// A displaced client holds its socket until its lane has ended it: while a table's worth of
// them are closing, no one more is displaced.
TEST(ClientTable, NoMoreAreDisplacedWhileATablesWorthAreStillClosing) {
    ClientTable table(1);
    auto first = looked_at(table.admit(kCrowd, Clock::now())->slot);
    auto second = table.admit(kCrowd, Clock::now());
    ASSERT_TRUE(second && second->displaced_another);
    looked_at(second->slot);
    EXPECT_FALSE(table.admit(kCrowd, Clock::now())) << "the first is still closing";
    table.leave(first);
    auto third = table.admit(kCrowd, Clock::now());
    ASSERT_TRUE(third && third->displaced_another);
    EXPECT_EQ(second->slot->phase(), Phase::Displaced);
}

TEST(ClientTable, AClientThatMovedOnIsNotDisplaced) {
    ClientTable table(2);
    const auto now = Clock::now();
    auto a = looked_at(table.admit(kCrowd, now - 30s)->slot);
    auto b = looked_at(table.admit(kCrowd, now - 20s)->slot);
    // Both answered once; then a's request arrives, is answered and a waits again: now b has
    // waited longest.
    for (auto* slot : {&a, &b}) {
        ASSERT_TRUE((*slot)->start_handling());
        (*slot)->start_answering(now - 25s);
        ASSERT_TRUE((*slot)->answered(now - 25s));
    }
    ASSERT_TRUE(a->start_handling());
    a->start_answering(now - 1s);
    ASSERT_TRUE(a->answered(now));
    ASSERT_TRUE(table.admit(kCrowd, now));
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
        threads.emplace_back([&, t] {
            // Two users, and a process of each thread.
            const PeerId peer{static_cast<std::uint32_t>(t % 2), static_cast<std::uint32_t>(t)};
            std::vector<std::shared_ptr<ClientSlot>> clients(kClientsPerThread);
            for (std::size_t step = 0; !done(); ++step) {
                auto& slot = clients[step % kClientsPerThread];
                if (slot && slot->start_handling()) {
                    slot->start_answering(now());
                    slot->answered(now());
                    continue;
                }
                if (slot) table.leave(slot);  // displaced: it comes back as a newcomer
                auto admitted = table.admit(peer, now());
                slot = admitted ? looked_at(admitted->slot) : nullptr;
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

// A command's reply slot and the one watcher of every command's limit, on given instants: the
// first of answer, drop and deadline settles a slot, deadlines expire oldest first, and a
// caller that lost the race to the queue never gets an earlier deadline than the one before.
#include "app/src/vpn/reply_slot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::app::vpn {
namespace {

using namespace std::chrono_literals;

// What a waiting caller ends with: the reply's text or kind, or "timed out".
std::string outcome(const std::optional<Reply>& reply) {
    if (!reply) return "timed out";
    if (!*reply) return reply->error();
    return std::string(reply->value().error_text() ? "error answer" : "answer");
}

TEST(ReplySlot, TheFirstOfAnswerDropAndDeadlineCountsWhetherTheCallerWaitsBeforeOrAfter) {
    struct Case {
        const char* name;
        std::vector<char> steps;  // 'a' answer, 'd' drop, 'e' deadline
        std::string caller_sees;
        bool abandoned;
    };
    const std::vector<Case> cases{
        {"answered", {'a'}, "answer", false},
        {"answered, then its deadline passes", {'a', 'e'}, "answer", false},
        {"dropped unsent", {'d'}, "Response channel closed", false},
        {"dropped, then answered", {'d', 'a'}, "Response channel closed", false},
        {"deadline first, the late answer is thrown away", {'e', 'a'}, "timed out", true},
        {"deadline first, then dropped unsent", {'e', 'd'}, "timed out", true},
    };
    runtime::Runtime rt(2);
    for (const auto& c : cases) {
        for (bool wait_first : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (wait_first ? ", caller waiting" : ", caller late"));
            auto slot = std::make_shared<ReplySlot>();
            std::future<std::optional<Reply>> waiting;
            if (wait_first) waiting = qorb::runtime::testing::start(rt, slot->wait());
            for (char step : c.steps) {
                if (step == 'a') slot->deliver(transport::Response::success());
                if (step == 'd') slot->drop();
                if (step == 'e') slot->expire();
            }
            EXPECT_TRUE(slot->settled());
            auto seen = wait_first ? waiting.get() : runtime::testing::run(rt, slot->wait());
            EXPECT_EQ(outcome(seen), c.caller_sees);
            if (!c.abandoned) {
                EXPECT_FALSE(slot->abandoned());
            } else {
                EXPECT_TRUE(slot->abandoned());
            }
        }
    }
}

TEST(ReplySlot, ACommandIsEitherTakenForTheWireOrGivenUpNeverBoth) {
    struct Case {
        const char* name;
        std::vector<char> steps;  // 't' the connection task takes it, 'g' its caller gives it
                                  // up, 'e' its deadline passes
        std::string results;      // what each step returned: '1' true, '0' false, '-' nothing
        bool abandoned;
    };
    const std::vector<Case> cases{
        {"taken, then given up: in flight", {'t', 'g'}, "10", false},
        {"given up, then never taken", {'g', 't'}, "10", true},
        {"deadline, then never taken", {'e', 't'}, "-0", true},
        {"taken, then its deadline: in flight", {'t', 'e'}, "1-", false},
        {"deadline, then given up as well", {'e', 'g'}, "-1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReplySlot slot;
        std::string results;
        for (char step : c.steps) {
            if (step == 't') results += slot.take() ? '1' : '0';
            if (step == 'g') results += slot.abandon() ? '1' : '0';
            if (step == 'e') {
                slot.expire();
                results += '-';
            }
        }
        EXPECT_EQ(results, c.results);
        EXPECT_EQ(slot.abandoned(), c.abandoned);
    }
}

TEST(Deadlines, ExpireOldestFirstForgetSettledSlotsAndNeverRunBackwards) {
    const SteadyTime t0{};
    Deadlines deadlines(10s);
    std::vector<std::shared_ptr<ReplySlot>> slot(4);
    for (auto& s : slot) s = std::make_shared<ReplySlot>();
    auto expired = [&] {
        std::string out;
        for (std::size_t i = 0; i < slot.size(); ++i)
            if (slot[i]->abandoned()) out += char('A' + i);
        return out;
    };

    // Nothing waits: the watcher looks again after a whole limit.
    EXPECT_EQ(deadlines.expire_due(t0), t0 + 10s);
    deadlines.watch(slot[0], t0);
    deadlines.watch(slot[1], t0 + 1s);
    deadlines.watch(slot[2], t0 + 2s);
    EXPECT_EQ(deadlines.expire_due(t0 + 5s), t0 + 10s);
    EXPECT_EQ(expired(), "");

    // B is answered; A's deadline passes; the next look is at C's, B being forgotten.
    slot[1]->deliver(transport::Response::success());
    EXPECT_EQ(deadlines.expire_due(t0 + 10s), t0 + 12s);
    EXPECT_EQ(expired(), "A");

    // D reached the queue at t0 + 1 s but the watch only after C: it gets C's deadline.
    deadlines.watch(slot[3], t0 + 1s);
    EXPECT_EQ(deadlines.expire_due(t0 + 11s), t0 + 12s);
    EXPECT_EQ(deadlines.expire_due(t0 + 12s), t0 + 22s);
    EXPECT_EQ(expired(), "ACD");
}

TEST(Deadlines, ASlotWhoseCallerIsGoneIsForgotten) {
    const SteadyTime t0{};
    Deadlines deadlines(10s);
    auto kept = std::make_shared<ReplySlot>();
    deadlines.watch(std::make_shared<ReplySlot>(), t0);  // its caller's task ended
    deadlines.watch(kept, t0 + 3s);
    EXPECT_EQ(deadlines.expire_due(t0 + 1s), t0 + 13s);
    EXPECT_FALSE(kept->abandoned());
}

}  // namespace
}  // namespace qorb::app::vpn

// The server's wait for the answers in flight keeps its limit on a starved machine. The
// starvation is a task on the server's own thread that holds it for a fixed time each turn:
// every look the wait takes then costs at least that long, as it does when the CPUs are busy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/testing/waits.hpp"
#include "transport/testing/ipc_server_kit.hpp"

namespace qorb::transport {
namespace {

using namespace testing;
using namespace std::chrono_literals;

class IpcServerAnswerWait : public IpcServerTest {};

// Holds the thread for `turn` at a time, giving it back in between, until told to stop;
// counts the turns taken while `counting` is set.
asio::awaitable<void> hog(std::chrono::milliseconds turn, const std::atomic<bool>& stop,
                          const std::atomic<bool>& counting, std::atomic<int>& turns) {
    for (int i = 0; i < 100000 && !stop; ++i) {
        std::this_thread::sleep_for(turn);
        if (counting) ++turns;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
}

// The limit is a deadline. Each hog turn takes at least `turn` of the steady clock, so no more
// than limit / turn of them fit into the wait, besides one under way as it began and one under
// way as it ended; a wait that counted its own looks instead would let a turn in at each look,
// limit / 5 ms of them, however long each took.
TEST_F(IpcServerAnswerWait, TheLimitHoldsWhenEveryLookTakesLongerThanPlanned) {
    constexpr auto kLimit = 500ms;
    constexpr auto kTurn = 50ms;
    // A client inside the handler: its answer is never ready during the wait.
    auto held = RawPeer::connect_to(socket_);
    held.send(frame(command_message(1, command::GenerateKeypair{})));
    ASSERT_TRUE(runtime::testing::eventually([&] { return calls_ == 1; }));

    std::atomic<bool> stop{false}, counting{false};
    std::atomic<int> turns{0};
    asio::co_spawn(io_, hog(kTurn, stop, counting, turns), asio::detached);
    auto waited = [&]() -> asio::awaitable<int> {
        counting = true;
        co_await server_->wait_for_answers(kLimit);
        counting = false;
        co_return turns.load();
    };
    const int during = run(waited());
    stop = true;
    open_gate();
    EXPECT_TRUE(held.read_message());

    EXPECT_LE(during, kLimit / kTurn + 2);
}

}  // namespace
}  // namespace qorb::transport

// The server's end: once stopped it takes no one, and its wait for the answers in flight
// keeps its limit on a starved machine. The starvation is a task on the server's own thread
// that holds it for a fixed time each turn: every look the wait takes then costs at least that
// long, as it does when the CPUs are busy.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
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

// Once its owner has stopped it, the server takes no one: a client that connects then is
// refused at once, instead of waiting in the listening socket's backlog until the process
// ends. A client taken before is still served.
TEST(IpcServerEnd, OnceStoppedNewClientsAreRefusedAtOnceAndThoseTakenServed) {
    qorb::testing::TempDir dir;
    const auto socket = dir.path / "daemon.sock";
    asio::io_context io;
    auto bound = IpcServer::bind(io.get_executor(), socket);
    ASSERT_TRUE(bound.has_value());
    IpcServer server = std::move(*bound);
    CommandHandler handler = [](Command) -> asio::awaitable<Response> {
        co_return Response::success();
    };
    asio::cancellation_signal stop;
    std::promise<void> ended;
    asio::co_spawn(io, server.run(std::move(handler)),
                   asio::bind_cancellation_slot(
                       stop.slot(), [&ended](std::exception_ptr, auto) { ended.set_value(); }));
    std::thread thread([&io] { io.run(); });

    auto taken = RawPeer::connect_to(socket);
    taken.send(frame(command_message(1, command::GetStatus{})));
    ASSERT_TRUE(taken.read_message());
    asio::post(io, [&stop] { stop.emit(asio::cancellation_type::terminal); });
    ASSERT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const int error = errno;
    ::close(fd);
    EXPECT_EQ(connected, -1);
    EXPECT_EQ(error, ECONNREFUSED) << std::strerror(error);

    taken.send(frame(command_message(2, command::GetStatus{})));
    auto answer = taken.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->id, id_of(2));
    io.stop();
    thread.join();
}

}  // namespace
}  // namespace qorb::transport

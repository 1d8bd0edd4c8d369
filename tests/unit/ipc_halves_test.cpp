// The server and client halves of the IPC socket against each other and against raw peers
// that write bytes by hand (a hostile client, a misbehaving service). The command handler is a
// fake that answers with the command's name. What the server does at its limits is tested
// beside it (transport/tests/server_limits_test.cpp).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "runtime/runtime.hpp"
#include "tests/lib/sandbox.hpp"
#include "transport/client.hpp"
#include "transport/errors.hpp"
#include "transport/testing/ipc_server_kit.hpp"

namespace qorb::transport {
namespace {

namespace fs = std::filesystem;
using namespace testing;

class IpcHalves : public IpcServerTest {};

TEST_F(IpcHalves, AnswersBackToBackCommandsInOrderWithTheirIds) {
    auto peer = RawPeer::connect_to(socket_);
    // Two frames are sent in a single write, so the server must split them out of one read and
    // answer each in turn.
    Bytes both = frame(command_message(7, command::GetStatus{}));
    Bytes second = frame(command_message(9, command::GetDaemonVersion{}));
    both.insert(both.end(), second.begin(), second.end());
    peer.send(both);

    auto a = peer.read_message();
    auto b = peer.read_message();
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id, id_of(7));
    EXPECT_EQ(answer_text(*a), "GetStatus");
    EXPECT_EQ(b->id, id_of(9));
    EXPECT_EQ(answer_text(*b), "GetDaemonVersion");
    // The timestamp must be a wall-clock value in milliseconds above a fixed lower bound, not zero
    // or an uninitialised value.
    EXPECT_GT(a->timestamp, 1'600'000'000'000u);

    // The peer's credentials, read from the socket, name this very process.
    auto lines = take_log();
    // The expected credentials are this process's own pid and effective ids, because the raw peer
    // runs in the test process.
    auto who = fmt::format("pid={}, uid={}, gid={}", ::getpid(), ::geteuid(), ::getegid());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "INFO qorb_transport::platform::unix_impl: IPC client connected: " + who),
              lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "DEBUG qorb_transport::server: Client connected: " + who),
              lines.end());
}

TEST_F(IpcHalves, ResponseKindIsAnsweredWithErrorAndTheConnectionStaysUsable) {
    auto peer = RawPeer::connect_to(socket_);
    // A frame whose payload is a Response instead of a Command.
    peer.send(frame(IpcMessage{id_of(3), Response::success(), 1}));
    auto refused = peer.read_message();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->id, id_of(3));
    // The refusal reuses the offending frame's id, and the handler is never called for it.
    EXPECT_EQ(answer_text(*refused), "error: Only Command messages are accepted");
    EXPECT_EQ(calls_, 0);

    // The same connection then carries a normal command, so the refusal did not close it.
    peer.send(frame(command_message(4, command::Connect{})));
    auto answered = peer.read_message();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answer_text(*answered), "Connect");
}

TEST_F(IpcHalves, UnreadableFramesCloseTheClientWithoutAnAnswer) {
    Bytes oversize;
    // One more than the 1048576 maximum named in the expected log line.
    put_u32(oversize, 1048577);  // refused on its length alone, before any body
    Bytes too_short;
    // A length of 2 with two zero bytes of body, which is too short to hold the version field.
    put_u32(too_short, 2);
    too_short.insert(too_short.end(), {0, 0});
    Bytes good = frame(command_message(1, command::GetStatus{}));
    // Half of a valid frame; the peer then shuts its write side, so the server meets end of stream
    // partway through the frame.
    Bytes cut(good.begin(), good.begin() + static_cast<long>(good.size() / 2));

    struct Case {
        const char* name;
        Bytes bytes;
        bool shut_write;
        std::string logged;
    } cases[] = {
        {"oversize length", oversize, false,
         "Protocol error: Message size 1048577 exceeds maximum allowed size 1048576"},
        {"length below the version field", too_short, false,
         "Protocol error: Invalid message format"},
        {"protocol version 2", frame_of(encode_value(command_message(1, command::GetStatus{})), 2),
         false, "Protocol error: Version mismatch: expected 3, received 2"},
        {"garbage body", frame_of({0x13, 0xff, 0xff, 0xff, 0xff, 0xff}), false,
         "Protocol error: Deserialization error: "},
        {"cut mid-frame", cut, true, "I/O error: bytes remaining on stream"},
    };
    // Drops the log lines from setup, so that each case sees only its own.
    take_log();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto peer = RawPeer::connect_to(socket_);
        peer.send(c.bytes);
        if (c.shut_write) peer.shut_write();
        // The server closes the connection without sending any answer frame.
        EXPECT_TRUE(peer.closed_silently());
        auto lines = take_log();
        auto decode = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.starts_with("ERROR qorb_transport::server: Decode error: ");
        });
        ASSERT_NE(decode, lines.end());
        // Skips the 44-character prefix "ERROR qorb_transport::server: Decode error: " and
        // compares what follows. The deserialization case checks only that prefix, because the
        // decoder's detail text follows it.
        EXPECT_TRUE(decode->substr(44).starts_with(c.logged)) << *decode;
        ASSERT_NE(decode + 1, lines.end());
        // The disconnect must be the very next log line after the decode error.
        EXPECT_EQ(decode[1], "DEBUG qorb_transport::server: Client disconnected");
    }
    // None of the unreadable frames reached the command handler.
    EXPECT_EQ(calls_, 0);

    // The service itself is unaffected.
    auto peer = RawPeer::connect_to(socket_);
    peer.send(good);
    auto answer = peer.read_message();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer_text(*answer), "GetStatus");
}

TEST_F(IpcHalves, ClientsAreServedConcurrently) {
    auto idle = RawPeer::connect_to(socket_);
    // Two of the four length bytes. That client's read stays blocked, and the request below must
    // still be answered.
    idle.send(Bytes{10, 0});  // half a length field: this client's task waits for more
    auto client = run(TransportClient::connect(socket_));
    ASSERT_TRUE(client.has_value());
    auto answer = run(client->send_request(command::GetState{}));
    ASSERT_TRUE(answer.has_value());
    // The fake handler's answer is read as a DaemonVersion whose version carries the command's
    // name. An empty string stands for missing data, so that case fails the comparison.
    EXPECT_EQ(answer->data() ? std::get<data::DaemonVersion>(*answer->data()).version : "",
              "GetState");
}

TEST(IpcClient, ConnectFailuresCarryTheSystemText) {
    testkit::TempDir temp;
    const auto& dir = temp.path;
    // A socket file left behind with nobody listening: refused at once.
    auto stale = dir / "stale.sock";
    {
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, stale.c_str(), sizeof addr.sun_path - 1);
        // The socket is bound but never listens and is closed at once. The socket file stays
        // behind, so a connect to it is refused.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    // A service that does not accept, with its listen queue full: refused at once, with the
    // system's own text, long before the time limit.
    auto busy = dir / "busy.sock";
    int busy_listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int queued = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, busy.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(busy_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        // A backlog of 0, then one connect that is never accepted, fills the listen queue. The
        // next connect is then refused at once.
        ASSERT_EQ(::listen(busy_listener, 0), 0);
        ASSERT_EQ(::connect(queued, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    }
    struct Case {
        fs::path path;
        std::string text;
    } cases[] = {
        {busy, "I/O error: Resource temporarily unavailable"},
        {stale, "I/O error: Connection refused"},
        {dir / "missing.sock", "I/O error: No such file or directory"},
        {dir / std::string(120, 'x'), "I/O error: File name too long"},
    };
    asio::io_context io;
    for (auto& c : cases) {
        std::optional<std::string> got;
        // The coroutine takes the path by value and the result through a pointer instead of
        // captures, so everything it uses lives in its own frame.
        auto attempt = [](fs::path path, std::optional<std::string>* out) -> asio::awaitable<void> {
            auto r = co_await TransportClient::connect(path);
            *out = r ? "connected" : r.error().message();
        };
        asio::co_spawn(io, attempt(c.path, &got), asio::detached);
        // run() has already returned once after the previous case; without restart() the context
        // would return immediately and leave the attempt unrun.
        io.restart();
        io.run();
        // An unset optional here means the coroutine never finished.
        EXPECT_EQ(got, c.text) << c.path;
    }
    ::close(queued);
    ::close(busy_listener);
}

TEST(IpcServer, BindFailuresCarryTheSystemText) {
    testkit::TempDir temp;
    const auto& dir = temp.path;
    struct Case {
        fs::path path;
        std::string text;
    } cases[] = {
        {dir / "no-such-dir/daemon.sock", "I/O error: No such file or directory"},
        {dir / std::string(120, 'x'), "I/O error: File name too long"},
    };
    asio::io_context io;
    for (auto& c : cases) {
        // Binding fails synchronously and returns the system's error text instead of throwing.
        auto bound = IpcServer::bind(io.get_executor(), c.path);
        ASSERT_FALSE(bound.has_value());
        EXPECT_EQ(bound.error().message(), c.text);
    }
}

// On a pool of threads, each client is served on one thread of its own lane: the thread that
// polls its socket reads the request, runs the handler and writes the answer, so no exchange
// is handed from thread to thread. Consecutive clients take different lanes.
TEST(IpcServer, EachClientIsServedOnOneThreadOfItsOwn) {
    testkit::TempDir dir;
    const auto socket = dir.path / "daemon.sock";
    runtime::Runtime rt(4);
    // The test binds its own server on a multi-threaded runtime instead of using the IpcServerTest
    // fixture.
    auto bound = IpcServer::bind(rt.executor(), socket);
    ASSERT_TRUE(bound.has_value());
    IpcServer server = std::move(*bound);
    std::mutex mu;
    std::map<std::string, std::set<std::thread::id>> threads;  // client name -> handler threads
    // The session token carries the client's name, so each call records which thread served which
    // client.
    CommandHandler handler = [&](Command c) -> asio::awaitable<Response> {
        auto name = std::get<command::SetSessionToken>(c).token.value_or("");
        {
            std::lock_guard lock(mu);
            threads[name].insert(std::this_thread::get_id());
        }
        co_return Response::success();
    };
    // The server's accept loop runs on a strand of the pool's executor.
    asio::co_spawn(runtime::new_strand(rt.executor()), server.run(std::move(handler)),
                   asio::detached);
    // Nothing runs any more when the server and the handler's state go, whatever ends the test.
    struct StopFirst {
        runtime::Runtime& rt;
        ~StopFirst() { rt.stop(); }
    } stop_first{rt};

    auto first = RawPeer::connect_to(socket);
    auto second = RawPeer::connect_to(socket);
    // 200 rounds with the two clients taking turns. Each request waits for its answer, and the id
    // built from i (under 256, so it fits the uint8_t) must come back unchanged.
    for (std::uint8_t i = 0; i < 200; ++i)
        for (auto [peer, name] : {std::pair{&first, "first"}, std::pair{&second, "second"}}) {
            peer->send(frame(command_message(i, command::SetSessionToken{std::string(name)})));
            auto answer = peer->read_message();
            ASSERT_TRUE(answer);
            ASSERT_EQ(answer->id, id_of(i));
        }
    // Stopping the runtime first means no handler can still be writing to the map while it is read
    // below.
    rt.stop();
    // Each client saw exactly one handler thread over all 200 requests.
    ASSERT_EQ(threads["first"].size(), 1u);
    ASSERT_EQ(threads["second"].size(), 1u);
    EXPECT_NE(*threads["first"].begin(), *threads["second"].begin());
}

// A service stand-in that reads one request and then behaves as told.
class FakeService : public ::testing::Test {
  protected:
    void SetUp() override {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The path is unique per process in the temp folder, short enough to fit a socket address.
        path_ = fs::temp_directory_path() / ("qorb-fake-" + std::to_string(::getpid()) + ".sock");
        // Removes a socket file left from an earlier run, since bind fails on an existing path.
        fs::remove(path_);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ASSERT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(listener_, 4), 0);
    }
    void TearDown() override {
        ::close(listener_);
        fs::remove(path_);
    }

    // Connects a client, lets `behave` act on the accepted peer, then sends `count` requests
    // and returns each result's text.
    std::vector<std::string> exchange(std::function<void(RawPeer&)> behave, int count = 1) {
        std::thread service([&] {
            // Accepts exactly one client and hands it to `behave`. The thread is joined before
            // exchange returns, so capturing by reference stays valid.
            RawPeer peer(::accept(listener_, nullptr, nullptr));
            behave(peer);
        });
        asio::io_context io;
        std::vector<std::string> texts;
        auto task = [&]() -> asio::awaitable<void> {
            auto client = co_await TransportClient::connect(path_);
            if (!client) {
                texts.push_back(client.error().message());
                co_return;
            }
            for (int i = 0; i < count; ++i) {
                Command status = command::GetStatus{};
                // Each result is recorded as "success", the response's error text, or the
                // transport error's message.
                auto r = co_await client->send_request(std::move(status));
                texts.push_back(r ? (r->is_success() ? "success" : *r->error_text())
                                  : r.error().message());
            }
        };
        asio::co_spawn(io, task(), asio::detached);
        io.run();
        // Joined after io.run(), so the fake service has finished before its captured state goes
        // out of scope.
        service.join();
        return texts;
    }

    int listener_ = -1;
    fs::path path_;
};

TEST_F(FakeService, MisbehavingServiceGivesTheTransportErrors) {
    Bytes half = frame(IpcMessage{id_of(1), Response::success(), 1});
    // The frame is cut by its last two bytes. The peer closes when the behave function returns, so
    // the client sees end of stream partway through the answer.
    half.resize(half.size() - 2);
    struct Case {
        const char* name;
        std::function<void(RawPeer&)> behave;
        std::string text;
    } cases[] = {
        {"closes without answering", [](RawPeer& p) { (void)p.read_message(); }, "Connection lost"},
        {"answers with a command",
         [](RawPeer& p) {
             (void)p.read_message();
             p.send(frame(command_message(1, command::GetStatus{})));
         },
         "Protocol error: Expected response"},
        {"closes in the middle of the answer",
         [half](RawPeer& p) {
             (void)p.read_message();
             p.send(half);
         },
         "I/O error: bytes remaining on stream"},
        {"answers with another id",
         [](RawPeer& p) {
             (void)p.read_message();
             // Answered with an id the request did not carry, yet it is still taken as a success,
             // because the client treats the first frame after a request as its answer.
             p.send(frame(IpcMessage{id_of(0xee), Response::success(), 0}));
         },
         "success"},
        {"answers with an error",
         [](RawPeer& p) {
             (void)p.read_message();
             // An error Response is not a transport failure: its text is returned as the
             // response's error text.
             p.send(frame(IpcMessage{id_of(1), Response::error("No configuration set"), 0}));
         },
         "No configuration set"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(exchange(c.behave), std::vector<std::string>{c.text});
    }
}

TEST_F(FakeService, EveryRequestCarriesAFreshVersion4Id) {
    std::vector<IpcMessage> seen;
    auto texts = exchange(
        [&](RawPeer& p) {
            for (int i = 0; i < 2; ++i) {
                auto m = p.read_message();
                ASSERT_TRUE(m);
                seen.push_back(*m);
                p.send(frame(IpcMessage{m->id, Response::success(), 0}));
            }
        },
        2);
    EXPECT_EQ(texts, (std::vector<std::string>{"success", "success"}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_NE(seen[0].id, seen[1].id);
    for (auto& m : seen) {
        // The high nibble of byte 6 is the version, 4, as new_request_id sets it.
        EXPECT_EQ(m.id[6] >> 4, 4);
        // The top two bits of byte 8 are binary 10, the variant new_request_id sets.
        EXPECT_EQ(m.id[8] >> 6, 2);
        EXPECT_TRUE(std::holds_alternative<Command>(m.payload));
        EXPECT_GT(m.timestamp, 1'600'000'000'000u);
    }
}

}  // namespace
}  // namespace qorb::transport

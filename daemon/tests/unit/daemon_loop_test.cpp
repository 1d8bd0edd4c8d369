// The daemon loop in-process, relocated under a temporary root, with the fake tunnel and a
// recording process runner: what each saved state brings up, what shutdown stops, and the
// failures that end or do not end a run.
#include "daemon/src/daemon_loop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "daemon/src/client_commands.hpp"
#include "daemon/src/state.hpp"
#include "daemon/tests/unit/fake_tunnel.hpp"
#include "platform/process/testing/recording_runner.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"
#include "transport/client.hpp"

namespace qorb::daemon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Log lines of this process as "LEVEL message", since the last call.
std::vector<std::string> take_log() {
    static log::testing::LogCapture capture;
    return capture.take();
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

transport::VpnConfig valid_config() {
    auto peer = generate_keypair();
    auto own = generate_keypair();
    auto psk = generate_keypair();
    transport::VpnConfig c;
    c.private_key = own.private_key;
    c.public_key = peer.public_key;
    c.preshared_key = psk.private_key;
    c.endpoint = common::SocketAddr::parse("198.18.0.1:51820").value();
    c.addresses = {"10.66.0.2/32"};
    c.allowed_ips = {"0.0.0.0/0"};
    c.dns = {common::IpAddr::parse("10.255.255.0").value()};
    c.mtu = 1420;
    return c;
}

class DaemonLoop : public ::testing::Test {
  protected:
    void SetUp() override {
        take_log();
        root_ = fs::temp_directory_path() / fmt::format("qorb-loop-{}-{}", ::getpid(), counter_++);
        fs::remove_all(root_);
        where_ = locations_of(common::Paths{root_.string()});
        runner_.set_default(process::Output{});
        factory_ = std::make_shared<testing::FakeFactory>();
    }
    void TearDown() override { fs::remove_all(root_); }

    void save_state(const DaemonState& state) {
        fs::create_directories(where_.data_dir);
        std::ofstream(where_.state_file) << serialize_daemon_state(state);
    }

    // Starts the loop; its result arrives in the returned future.
    std::future<ModeResult> start() {
        auto task = run_daemon_at(where_, factory_, runner_, limits_);
        auto wrapped = deliver(std::move(task), &result_);
        asio::co_spawn(qorb::runtime::new_strand(rt_.executor()), std::move(wrapped),
                       asio::detached);
        return result_.get_future();
    }
    static asio::awaitable<void> deliver(asio::awaitable<ModeResult> task,
                                         std::promise<ModeResult>* out) {
        out->set_value(co_await std::move(task));
    }

    // One request over the real socket.
    std::optional<transport::Response> send(transport::Command command) {
        std::promise<std::optional<transport::Response>> done;
        auto task = exchange(where_.socket, std::move(command), &done);
        asio::co_spawn(qorb::runtime::new_strand(rt_.executor()), std::move(task), asio::detached);
        auto fut = done.get_future();
        if (fut.wait_for(10s) != std::future_status::ready) return std::nullopt;
        return fut.get();
    }
    static asio::awaitable<void> exchange(fs::path socket, transport::Command command,
                                          std::promise<std::optional<transport::Response>>* out) {
        auto client = co_await transport::TransportClient::connect(socket);
        if (!client) {
            out->set_value(std::nullopt);
            co_return;
        }
        auto r = co_await client->send_request(std::move(command));
        out->set_value(r ? std::optional(*r) : std::nullopt);
    }

    // The loop on a runtime of its own, which the test ends as the process does once the loop
    // has returned; serving, with a valid configuration set. No future when it does not serve.
    std::future<ModeResult> serve_configured(runtime::Runtime& service) {
        asio::co_spawn(qorb::runtime::new_strand(service.executor()),
                       deliver(run_daemon_at(where_, factory_, runner_, limits_), &ended_),
                       asio::detached);
        auto result = ended_.get_future();
        auto set =
            wait_serving() ? send(transport::command::SetConfig{valid_config()}) : std::nullopt;
        if (!set || !set->is_success()) return {};
        return result;
    }

    // A connection of its own, taken by the server once it has been answered once.
    asio::awaitable<std::optional<transport::TransportClient>> connect_client() {
        auto client = co_await transport::TransportClient::connect(where_.socket);
        if (!client) co_return std::nullopt;
        co_return std::move(*client);
    }

    bool wait_serving() {
        for (int i = 0; i < 1000; ++i) {
            if (send(transport::command::GetDaemonVersion{})) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::string state_name() {
        auto r = send(transport::command::GetStatus{});
        if (!r || !r->data()) return "?";
        return std::string(std::get<transport::data::Status>(*r->data()).status.state.name());
    }

    // Every test client is this process, one connection per command: the lines these tests
    // wait for must not be held back by the limit on one peer's lines.
    transport::ServerLimits limits_{.peer_line_burst = 1'000'000};
    static inline int counter_ = 0;
    fs::path root_;
    DaemonLocations where_;
    process::testing::RecordingRunner runner_;
    std::shared_ptr<testing::FakeFactory> factory_;
    std::promise<ModeResult> result_;
    std::promise<ModeResult> ended_;  // the loop's on a runtime of the test's own
    runtime::Runtime rt_;
};

TEST_F(DaemonLoop, SavedStateDecidesTheAutoReconnectAndShutdownStopsAnyTunnel) {
    enum class Then { Nothing, NeverHandshakes, Fails };
    struct Case {
        const char* name;
        bool auto_connect;
        bool config;
        std::optional<std::string> connect_error;
        Then then;
        std::string reached;  // the state at shutdown
        std::vector<std::string> expected;
        std::vector<std::string> absent;
    } cases[] = {
        {"auto-connect with a saved configuration",
         true,
         true,
         std::nullopt,
         Then::Nothing,
         "Connected",
         {"INFO Auto-reconnecting with saved VPN config...",
          "INFO Auto-reconnect: VPN connection started", "INFO Stopping active VPN connection..."},
         {"INFO No active VPN connection to stop"}},
        // Whatever state the tunnel is in, it holds routes and the resolver file.
        {"a tunnel still handshaking",
         true,
         true,
         std::nullopt,
         Then::NeverHandshakes,
         "Handshaking",
         {"INFO Stopping active VPN connection..."},
         {"INFO No active VPN connection to stop"}},
        {"a tunnel whose relay failed",
         true,
         true,
         std::nullopt,
         Then::Fails,
         "Error",
         {"INFO Stopping active VPN connection..."},
         {"INFO No active VPN connection to stop"}},
        {"saved configuration without auto-connect",
         false,
         true,
         std::nullopt,
         Then::Nothing,
         "Disconnected",
         {"INFO No active VPN connection to stop"},
         {"INFO Auto-reconnecting with saved VPN config..."}},
        {"auto-connect without a configuration",
         true,
         false,
         std::nullopt,
         Then::Nothing,
         "Disconnected",
         {"INFO No active VPN connection to stop"},
         {"INFO Auto-reconnecting with saved VPN config..."}},
        {"the saved tunnel cannot start",
         true,
         true,
         std::string("Failed to create TUN device"),
         Then::Nothing,
         "Disconnected",
         {"ERROR Auto-reconnect: failed to connect: Failed to create TUN device",
          "INFO No active VPN connection to stop"},
         {"INFO Auto-reconnect: VPN connection started"}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        DaemonState state;
        state.auto_connect = c.auto_connect;
        if (c.config) state.last_config = valid_config();
        save_state(state);
        factory_->behaviour.connect_error = c.connect_error;
        if (c.then == Then::NeverHandshakes) factory_->behaviour.handshake_time = 1h;
        auto result = start();
        ASSERT_TRUE(wait_serving());
        bool up = c.reached != "Disconnected";
        if (up && c.then != Then::NeverHandshakes) {
            for (int i = 0; i < 1000 && state_name() != "Connected"; ++i)
                std::this_thread::sleep_for(10ms);
            ASSERT_EQ(state_name(), "Connected");
        }
        if (c.then == Then::Fails) factory_->session(0)->fail("Relay failed");
        EXPECT_EQ(state_name(), c.reached);
        ASSERT_TRUE(send(transport::command::Shutdown{}));
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(result.get().has_value());
        auto lines = take_log();
        for (auto& line : c.expected) EXPECT_TRUE(has(lines, line)) << line;
        for (auto& line : c.absent) EXPECT_FALSE(has(lines, line)) << line;
        EXPECT_TRUE(has(lines, "INFO Daemon shutdown complete"));
        if (up) {
            EXPECT_EQ(factory_->session(0)->disconnects, 1);
            EXPECT_TRUE(factory_->net->destinations().empty());
        }
        // The loop only reads the saved choice.
        EXPECT_EQ(load_daemon_state(where_.state_file).auto_connect, c.auto_connect);
        TearDown();
        result_ = {};
    }
}

TEST_F(DaemonLoop, PreparesItsFilesAndGoesOnWhenChgrpCannotStart) {
    runner_.set_default(std::unexpected(std::string("No such file or directory")));
    // A stale socket file from an earlier run.
    fs::create_directories(where_.runtime_dir);
    std::ofstream(where_.socket) << "stale";
    auto result = start();
    ASSERT_TRUE(wait_serving());

    EXPECT_EQ(runner_.lines(),
              std::vector<std::string>{"/usr/bin/chgrp staff " + where_.socket.string()});
    auto lines = take_log();
    EXPECT_TRUE(has(lines, "WARN Failed to set socket group to staff: No such file or directory"));
    EXPECT_TRUE(has(lines, "INFO IPC server started on " + where_.socket.string()));
    auto mode = [](const fs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(where_.data_dir), 0711u);
    EXPECT_EQ(mode(where_.runtime_dir), 0755u);
    EXPECT_EQ(mode(where_.socket), 0660u);
    std::ifstream lock(where_.lock_file);
    std::string pid;
    std::getline(lock, pid);
    EXPECT_EQ(pid, std::to_string(::getpid()));

    ASSERT_TRUE(send(transport::command::Shutdown{}));
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get().has_value());
    EXPECT_TRUE(fs::exists(where_.socket));
}

// Requests are read on the server's lanes. A status is answered there; a command that starts
// a tunnel runs on the service's pool, where the tunnel's tasks then live.
TEST_F(DaemonLoop, ReadsAreAnsweredWhereTheyArriveAndTunnelsStartOnThePool) {
    save_state(DaemonState{});
    auto result = start();
    ASSERT_TRUE(wait_serving());
    auto set = send(transport::command::SetConfig{valid_config()});
    ASSERT_TRUE(set && set->is_success());
    auto connected = send(transport::command::Connect{});
    ASSERT_TRUE(connected && connected->is_success());
    auto session = factory_->session(0);
    ASSERT_TRUE(session);
    EXPECT_EQ(session->connected_on.load(), &rt_.context());

    session->state_read_on = nullptr;
    EXPECT_NE(state_name(), "?");
    ASSERT_NE(session->state_read_on.load(), nullptr);
    EXPECT_NE(session->state_read_on.load(), &rt_.context());

    ASSERT_TRUE(send(transport::command::Shutdown{}));
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
}

// The process ends as soon as the loop returns. What the service had taken on by then is
// answered first: Shutdown itself, and a Connect still setting up, whose tunnel is then stopped,
// however long its set-up takes (a start publishes its record only at its end). A Connect
// queued behind it is refused: its tunnel would come up after the stop.
TEST_F(DaemonLoop, RequestsTakenBeforeShutdownAreAnsweredBeforeTheLoopReturns) {
    struct Case {
        const char* name;
        std::chrono::milliseconds setup_time;
        bool second_connect;
    } cases[] = {
        {"set-up shorter than the wait for answers", 500ms, false},
        {"set-up longer than the wait for answers", 3s, false},
        {"a second Connect queued behind a long set-up", 3s, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        save_state(DaemonState{});
        factory_->behaviour.setup_time = c.setup_time;
        factory_->behaviour.handshake_time = 1h;  // stopped while still handshaking
        std::optional<runtime::Runtime> service(std::in_place, 4);
        auto result = serve_configured(*service);
        ASSERT_TRUE(result.valid());

        take_log();
        auto connecting =
            std::async(std::launch::async, [&] { return send(transport::command::Connect{}); });
        ASSERT_TRUE(runtime::testing::eventually(
            [&] { return factory_->session(0) && factory_->session(0)->connect_started; }, 10s));
        std::future<std::optional<transport::Response>> queued;
        if (c.second_connect) {
            queued =
                std::async(std::launch::async, [&] { return send(transport::command::Connect{}); });
            // Past the shutdown gate: its "Handling command" line is written there.
            std::size_t handling = 0;
            ASSERT_TRUE(runtime::testing::eventually(
                [&] {
                    for (const auto& line : take_log())
                        handling += line == "DEBUG Handling command";
                    return handling == 2;
                },
                10s));
        }
        auto shutdown = send(transport::command::Shutdown{});
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(result.get().has_value());
        service.reset();  // as the process does once the loop has returned

        EXPECT_EQ(factory_->count(), 1u);
        EXPECT_EQ(factory_->session(0)->disconnects, 1);
        EXPECT_TRUE(factory_->net->destinations().empty());
        ASSERT_TRUE(shutdown);
        EXPECT_TRUE(shutdown->is_success());
        auto connected = connecting.get();
        ASSERT_TRUE(connected);
        EXPECT_TRUE(connected->is_success());
        if (c.second_connect) {
            auto refused = queued.get();
            ASSERT_TRUE(refused);
            const std::string* text = refused->error_text();
            EXPECT_EQ(text ? *text : "(a success)", "Failed to start VPN: Daemon is shutting down");
        }
        auto lines = take_log();
        EXPECT_TRUE(has(lines, "INFO Stopping active VPN connection...")) << c.name;
        EXPECT_FALSE(has(lines, "INFO No active VPN connection to stop")) << c.name;
        TearDown();
        ended_ = {};
    }
}

// Past the shutdown gate: each command writes its "Handling command" line there.
bool handled(std::size_t count) {
    std::size_t seen = 0;
    return runtime::testing::eventually(
        [&] {
            for (const auto& line : take_log()) seen += line == "DEBUG Handling command";
            return seen >= count;
        },
        10s);
}

// A Disconnect queued behind a Connect that is still setting up is carried out, saved and
// answered before the loop returns, however long its stop takes (longer than the wait for
// answers here); the loop's own look at the tunnel comes after it, and finds nothing to stop.
TEST_F(DaemonLoop, AQueuedDisconnectIsCarriedOutAndAnsweredBeforeTheLoopReturns) {
    save_state(DaemonState{});
    factory_->behaviour.setup_time = 1s;
    factory_->behaviour.handshake_time = 1h;
    factory_->behaviour.teardown_time = 3s;
    std::optional<runtime::Runtime> service(std::in_place, 4);
    auto result = serve_configured(*service);
    ASSERT_TRUE(result.valid());

    take_log();
    auto connecting =
        std::async(std::launch::async, [&] { return send(transport::command::Connect{}); });
    ASSERT_TRUE(runtime::testing::eventually(
        [&] { return factory_->session(0) && factory_->session(0)->connect_started; }, 10s));
    auto disconnecting =
        std::async(std::launch::async, [&] { return send(transport::command::Disconnect{}); });
    ASSERT_TRUE(handled(2));
    auto shutdown = send(transport::command::Shutdown{});
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get().has_value());
    auto lines = take_log();
    service.reset();  // as the process does once the loop has returned

    ASSERT_TRUE(shutdown);
    EXPECT_TRUE(shutdown->is_success());
    auto connected = connecting.get();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(connected->is_success());
    auto disconnected = disconnecting.get();
    ASSERT_TRUE(disconnected);
    EXPECT_TRUE(disconnected->is_success());
    EXPECT_EQ(factory_->session(0)->disconnects, 1);
    EXPECT_TRUE(factory_->net->destinations().empty());
    EXPECT_FALSE(load_daemon_state(where_.state_file).auto_connect);
    auto at = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) - lines.begin();
    };
    const auto saved = "DEBUG Saved daemon state to " + where_.state_file.string();
    const auto done = at("INFO Daemon shutdown complete");
    ASSERT_LT(done, std::ssize(lines));
    EXPECT_LT(at(saved), done);
    EXPECT_LT(at("INFO WireGuard connection stopped"), at("INFO No active VPN connection to stop"));
    EXPECT_LT(at("INFO No active VPN connection to stop"), done);
}

// While the service stops its tunnel, whoever reaches it is answered at once: a second
// Shutdown with success, on a connection taken before or on a new one, and anything else with
// the refusal. Once it has stopped accepting, a new client is refused at once, not left in the
// listening socket's backlog until the process ends.
TEST_F(DaemonLoop, WhoeverReachesTheServiceWhileItShutsDownIsAnsweredAndLaterClientsRefused) {
    save_state(DaemonState{});
    factory_->behaviour.teardown_time = 3s;  // room for every case on a busy machine
    std::optional<runtime::Runtime> service(std::in_place, 4);
    auto result = serve_configured(*service);
    ASSERT_TRUE(result.valid());
    auto connected = send(transport::command::Connect{});
    ASSERT_TRUE(connected && connected->is_success());
    auto taken = runtime::testing::run(rt_, connect_client());
    ASSERT_TRUE(taken);
    ASSERT_TRUE(runtime::testing::run(rt_, taken->send_request(transport::command::GetStatus{})));

    take_log();
    auto shutdown = send(transport::command::Shutdown{});
    ASSERT_TRUE(shutdown && shutdown->is_success());
    ASSERT_TRUE(runtime::testing::eventually(
        [&] { return has(take_log(), "INFO Stopping active VPN connection..."); }, 10s));

    struct Case {
        const char* name;
        bool new_connection;
        transport::Command command;
        std::optional<std::string> refusal;  // nullopt: success
    } cases[] = {
        {"a second Shutdown on a new connection", true, transport::command::Shutdown{},
         std::nullopt},
        {"a second Shutdown on a connection taken before", false, transport::command::Shutdown{},
         std::nullopt},
        {"a Connect on a new connection", true, transport::command::Connect{},
         std::string(kShuttingDownText)},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer =
            c.new_connection
                ? send(c.command)
                : std::optional(
                      runtime::testing::run(rt_, taken->send_request(transport::Command(c.command)))
                          .value_or(transport::Response::error("(none)")));
        EXPECT_NE(result.wait_for(0s), std::future_status::ready) << "answered after the loop";
        ASSERT_TRUE(answer);
        const std::string* text = answer->error_text();
        EXPECT_EQ(text ? std::optional(*text) : std::nullopt, c.refusal);
    }

    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(result.get().has_value());
    auto late = runtime::testing::run(rt_, connect_client());
    EXPECT_FALSE(late) << "a client taken after the service stopped accepting";
    EXPECT_EQ(factory_->session(0)->disconnects, 1);
    service.reset();
}

// While the loop answers what it took on before Shutdown, a client that is still connected
// may send more. A Connect among it must not reach the handler: it would start a tunnel after
// the stop (here: after the loop has returned), and the process would end with it up.
TEST_F(DaemonLoop, CommandsArrivingAfterShutdownAreRefusedAndStartNoTunnel) {
    save_state(DaemonState{});
    factory_->behaviour.setup_time = 1s;      // the Connect that holds the loop's wait
    factory_->behaviour.handshake_time = 1h;  // a later Connect would replace its tunnel
    std::optional<runtime::Runtime> service(std::in_place, 4);
    auto result = serve_configured(*service);
    ASSERT_TRUE(result.valid());
    // Taken on by the server before the Shutdown.
    auto connected = runtime::testing::run(rt_, connect_client());
    ASSERT_TRUE(connected);
    transport::TransportClient late = std::move(*connected);
    ASSERT_TRUE(runtime::testing::run(rt_, late.send_request(transport::command::GetStatus{})));

    auto connecting =
        std::async(std::launch::async, [&] { return send(transport::command::Connect{}); });
    ASSERT_TRUE(runtime::testing::eventually(
        [&] {
            auto first = factory_->session(0);
            return first && first->connect_started.load();
        },
        10s));
    auto shutdown = send(transport::command::Shutdown{});
    ASSERT_TRUE(shutdown && shutdown->is_success());
    std::vector<std::expected<transport::Response, transport::TransportError>> refused;
    for (transport::Command command : {transport::Command{transport::command::Connect{}},
                                       transport::Command{transport::command::GetStatus{}}})
        refused.push_back(runtime::testing::run(rt_, late.send_request(std::move(command))));
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(result.get().has_value());

    for (const auto& answer : refused) {
        ASSERT_TRUE(answer);
        const std::string* text = answer->error_text();
        EXPECT_EQ(text ? *text : "(a success)", kShuttingDownText);
    }
    auto first = connecting.get();
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->is_success());
    EXPECT_EQ(factory_->count(), 1u);
    EXPECT_EQ(factory_->session(0)->disconnects, 1);
    EXPECT_TRUE(factory_->net->destinations().empty());
    service.reset();
}

TEST_F(DaemonLoop, FailuresBeforeServingEndTheRunWithTheirTexts) {
    // The lock taken by someone else (another open file description conflicts even in-process).
    fs::create_directories(where_.runtime_dir);
    auto held = take_instance_lock(where_.lock_file);
    ASSERT_TRUE(held);
    auto result = start();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), ModeResult(std::unexpected(
                                std::string("Another instance of the daemon is already running"))));
    EXPECT_FALSE(fs::exists(where_.socket));

    // A runtime directory that cannot exist: its parent is a file.
    result_ = {};
    fs::remove_all(root_);
    fs::create_directories(root_ / "var");
    std::ofstream(root_ / "var/run") << "a file";
    auto blocked = start();
    ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
    auto error = blocked.get();
    ASSERT_FALSE(error.has_value());
    EXPECT_TRUE(error.error().starts_with("Failed to create runtime directory: ")) << error.error();
    EXPECT_TRUE(has(take_log(), "ERROR " + error.error()));
}

TEST(ShutdownSignal, TheWaitEndsWhenFiredOrWhenTheSenderIsGone) {
    enum class Act { Fire, FireACopy, Drop, DropOneOfTwoCopies };
    struct Case {
        const char* name;
        Act act;
        bool ends;
    } cases[] = {
        {"fired", Act::Fire, true},
        {"a copy fired", Act::FireACopy, true},
        {"dropped unfired", Act::Drop, true},
        {"one of two copies dropped", Act::DropOneOfTwoCopies, false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        runtime::Runtime rt;
        auto signal = make_shutdown_signal(rt.context().get_executor());
        std::promise<void> ended;
        auto wait = [](asio::awaitable<void> w, std::promise<void>* out) -> asio::awaitable<void> {
            co_await std::move(w);
            out->set_value();
        }(std::move(signal.wait), &ended);
        asio::co_spawn(qorb::runtime::new_strand(rt.executor()), std::move(wait), asio::detached);
        auto fut = ended.get_future();
        std::optional<ShutdownSender> copy;
        switch (c.act) {
            case Act::Fire:
                signal.sender();
                break;
            case Act::FireACopy:
                copy = signal.sender;
                (*copy)();
                break;
            case Act::Drop:
                signal.sender = nullptr;
                break;
            case Act::DropOneOfTwoCopies:
                copy = signal.sender;
                copy.reset();
                break;
        }
        EXPECT_EQ(fut.wait_for(c.ends ? 10s : 200ms) == std::future_status::ready, c.ends);
        signal.sender = nullptr;  // lets the wait of the last case end before the runtime goes
        EXPECT_EQ(fut.wait_for(10s), std::future_status::ready);
    }
}

}  // namespace
}  // namespace qorb::daemon

/*
 * Exercises CommandHandler end to end. The HandlerTest fixture builds a handler over a per-test
 * temporary directory and a FakeFactory, and send runs each command to completion on the runtime.
 * Each test then compares the answer with the state file, the handler's in-memory state, the
 * holder's configuration, the fake records and the shared routing table. FakeBehaviour changes
 * take effect only for records created afterwards, because the factory copies the behaviour into
 * each record when it makes it. LogMark reads the service's log ring back to check exact lines.
 * The plain TEST cases call complete_config, build_status and run_command directly.
 */
#include "daemon/src/handler.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <sstream>

#include "daemon/src/logging.hpp"
#include "daemon/tests/unit/fake_tunnel.hpp"
#include "platform/process/testing/recording_runner.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::daemon {
namespace {

namespace fs = std::filesystem;
namespace cmd = transport::command;
namespace data = transport::data;
using namespace std::chrono_literals;
using testing::FakeFactory;
using transport::Response;
using transport::VpnState;

using runtime::testing::eventually;
using runtime::testing::run;

// Reads the whole file as raw bytes, so a test can show that a refused command left the state file
// byte for byte as it was.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Leaves the private key, DNS servers and routes empty so that complete_config has to fill each
// in. The peer and preshared values only need to be well-formed keys, so they are the public
// halves of fresh pairs.
transport::VpnConfig front_end_config() {
    Keypair peer = generate_keypair(), psk = generate_keypair();
    transport::VpnConfig c;
    c.private_key = "";  // the service's own key
    c.public_key = peer.public_key;
    c.preshared_key = psk.public_key;
    c.endpoint = *common::SocketAddr::parse("198.18.0.1:51820");
    c.addresses = {"10.66.0.2/32"};
    c.mtu = 1420;
    return c;
}

// The service's own logger (filter, console, ring), installed once per process.
void use_service_logging() {
    // A function-local static is initialised exactly once, even across threads, so every test in
    // the process shares one logger setup.
    static const bool installed = (setup_logging(), true);
    (void)installed;
}

// The service's log lines after a mark, as "LEVEL target: message"; the state file's own
// lines (which name temporary paths) are left out.
class LogMark {
  public:
    // The counter makes every marker text distinct, so lines() finds this mark rather than a
    // same-text mark left by an earlier test.
    LogMark() {
        use_service_logging();
        static std::atomic<int> next{0};
        text_ = fmt::format("mark {}", next++);
        log::info("qorb_daemon::test", "{}", text_);
    }
    // Lines are returned in ring order, oldest first, and the marker itself is excluded.
    std::vector<std::string> lines() const {
        std::vector<LogRecord> all = recent_logs(LOG_RING_CAPACITY);
        // The search runs from the newest entry backwards, and base() of the found reverse
        // iterator points one past the marker. If the marker has been pushed out of the ring,
        // rend().base() is begin(), so every retained line is returned.
        auto from = std::find_if(all.rbegin(), all.rend(), [&](const LogRecord& r) {
                        return r.message == text_;
                    }).base();
        std::vector<std::string> out;
        for (auto it = from; it != all.end(); ++it)
            if (it->target != "qorb_daemon::state")
                out.push_back(fmt::format("{} {}: {}", it->level, it->target, it->message));
        return out;
    }

  private:
    std::string text_;
};

// Yields null both when the answer carries no data and when the data is not a Status. Callers
// dereference it only after GetStatus.
const data::Status* status_of(const Response& r) {
    return r.data() ? std::get_if<data::Status>(r.data()) : nullptr;
}

class HandlerTest : public ::testing::Test {
  protected:
    HandlerTest() {
        // The path includes the process id and the test name, so concurrent test processes and
        // separate tests never share files. remove_all clears anything a crashed earlier run left
        // behind.
        root = fs::temp_directory_path() /
               ("qorb-handler-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        files = {root / "data" / "state.json", root / "data" / "settings.json"};
        make_handler(DaemonState{});
    }
    // Members are destroyed after this body in reverse declaration order: the handler, the
    // factory, the files, the root and finally the runtime. So the handler is destroyed after the
    // runtime has been stopped.
    ~HandlerTest() override {
        rt.stop();
        fs::remove_all(root);
    }

    // Replaces the handler but keeps the same factory, so record counts and records carry over
    // within one test. The given state is the handler's starting state.
    void make_handler(DaemonState state) {
        handler = std::make_unique<CommandHandler>(std::move(state), factory, files);
    }
    // Blocks the test thread until the command's coroutine finishes on rt.
    Response send(transport::Command c) { return run(rt, handler->handle_command(std::move(c))); }
    // Reloads the state file on every call, so it reflects only what the handler has written.
    DaemonState on_disk() { return load_daemon_state(files.state_file); }
    DaemonState in_memory() {
        // Copies the state while holding its read lock, so the test never reads it while a command
        // is changing it.
        auto copy = [](CommandHandler& h) -> asio::awaitable<DaemonState> {
            auto s = co_await h.state().read();
            co_return *s;
        };
        return run(rt, copy(*handler));
    }
    // A stored key pair, a held configuration, a tunnel that reached Connected.
    void connect_tunnel() {
        ASSERT_TRUE(send(cmd::GenerateKeypair{}).is_success());
        ASSERT_EQ(send(cmd::SetConfig{front_end_config()}), Response::success());
        ASSERT_EQ(send(cmd::Connect{}), Response::success());
        // Connect answers once set-up is done, but the record's relay reaches Connected only after
        // handshake_time, 300µs by default, so the helper waits for it.
        ASSERT_TRUE(eventually([&] { return run(rt, handler->vpn().is_running()); }));
    }

    runtime::Runtime rt;
    fs::path root;
    HandlerFiles files;
    // Tests reach factory->behaviour and factory->net through this pointer. A behaviour change
    // affects only records created after it.
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    std::unique_ptr<CommandHandler> handler;
};

// ---- Configuration completion --------------------------------------------------------------

TEST(CompleteConfig, FilterDnsServerFromTheMask) {
    // Each case pairs a filter set with the DNS server that complete_config must fill in when the
    // configuration names none.
    struct Case {
        transport::DnsFilters filters;
        const char* server;
    } cases[] = {
        {{}, "10.255.255.0"},
        {{.ads = true, .malware = true}, "10.255.255.5"},
        {{true, true, true, true, true, true}, "10.255.255.63"},
        {{.social = true}, "10.255.255.32"},
    };
    for (const auto& c : cases) {
        auto done = complete_config(front_end_config(), "stored", c.filters, false);
        ASSERT_TRUE(done);
        ASSERT_EQ(done->dns.size(), 1u);
        EXPECT_EQ(done->dns[0].to_string(), c.server);
    }
    // A DNS list given by the caller is kept whatever filters are on.
    auto given = front_end_config();
    given.dns = {*common::IpAddr::parse("192.0.2.53")};
    EXPECT_EQ(complete_config(given, "stored", {.ads = true}, false)->dns, given.dns);
}

TEST(CompleteConfig, RouteListsForTheLocalNetworkChoice) {
    // Each case gives the caller's routes, the local-network choice, and the expected length and
    // last entries of the completed list.
    struct Case {
        std::vector<std::string> given;
        bool local;
        std::size_t size;
        std::vector<std::string> tail;  // the last entries
    } cases[] = {
        {{"0.0.0.0/0"}, false, 1, {"0.0.0.0/0"}},
        {{"1.0.0.0/8"}, false, 1, {"1.0.0.0/8"}},
        {{"2000::/3"}, true, 1, {"2000::/3"}},
        {{"0.0.0.0/1"}, false, 4, {"0.0.0.0/1", "0.0.0.0/0", "::/0", "10.255.255.0/24"}},
        {{"::/0"}, false, 4, {"::/0", "0.0.0.0/0", "::/0", "10.255.255.0/24"}},
        {{}, false, 3, {"0.0.0.0/0", "::/0", "10.255.255.0/24"}},
        {{}, true, 34, {"1.0.0.0/8", "2.0.0.0/7"}},  // head checked below
    };
    for (const auto& c : cases) {
        auto config = front_end_config();
        config.allowed_ips = c.given;
        auto done = complete_config(config, "stored", {}, c.local);
        ASSERT_TRUE(done);
        const auto& ips = done->allowed_ips;
        ASSERT_EQ(ips.size(), c.size);
        if (c.size == 34) {
            EXPECT_EQ(ips[0], "1.0.0.0/8");
            EXPECT_EQ(ips[31], "208.0.0.0/4");
            EXPECT_EQ(ips[32], "10.255.255.0/24");
            EXPECT_EQ(ips[33], "2000::/3");
        } else {
            // Compares only the trailing entries; for the size-1 cases the tail is the whole list.
            EXPECT_EQ(std::vector<std::string>(ips.end() - c.tail.size(), ips.end()), c.tail);
        }
    }
}

TEST(CompleteConfig, PrivateKeyFromTheStore) {
    auto config = front_end_config();
    // With none given and none stored the call fails. A stored key fills the gap, a given key wins
    // over the stored one, and a given key needs no stored one.
    auto none = complete_config(config, std::nullopt, {}, false);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "No private key provided and none stored in daemon");
    EXPECT_EQ(complete_config(config, "stored", {}, false)->private_key, "stored");
    config.private_key = "given";
    EXPECT_EQ(complete_config(config, "stored", {}, false)->private_key, "given");
    EXPECT_TRUE(complete_config(config, std::nullopt, {}, false));
}

// ---- SetConfig, Connect, Disconnect --------------------------------------------------------

TEST_F(HandlerTest, SetConfigWithoutAnyPrivateKeySavesNothing) {
    // Refused before anything is saved, so no state file is created at all.
    EXPECT_EQ(send(cmd::SetConfig{front_end_config()}),
              Response::error("No private key provided and none stored in daemon"));
    EXPECT_FALSE(fs::exists(files.state_file));
}

// The saved configuration is what the next start reconnects: a refused one must not replace a
// working one.
TEST_F(HandlerTest, RefusedSetConfigChangesNothingOnDisk) {
    // Starts from a running tunnel whose configuration is saved with auto_connect set, then sends
    // an invalid one.
    connect_tunnel();
    DaemonState before = on_disk();
    ASSERT_TRUE(before.auto_connect && before.last_config);
    std::string bytes = read_file(files.state_file);
    auto held = run(rt, handler->vpn().get_config());

    auto config = front_end_config();
    // 1000 lies below the 1280–1500 range named in the error, so the whole SetConfig is refused.
    config.mtu = 1000;
    EXPECT_EQ(send(cmd::SetConfig{config}),
              Response::error("Invalid MTU value (must be 1280-1500)"));
    // All three views must be unchanged: the file bytes, the in-memory state and the holder's
    // configuration.
    EXPECT_EQ(read_file(files.state_file), bytes);
    EXPECT_EQ(in_memory(), before);
    EXPECT_EQ(run(rt, handler->vpn().get_config()), held);
}

TEST_F(HandlerTest, ConnectUsesTheHeldConfigurationNotTheSavedOne) {
    // Only the saved configuration is present, not a held one, so Connect refuses and the factory
    // makes no record.
    DaemonState saved;
    saved.last_config = front_end_config();
    make_handler(saved);
    EXPECT_EQ(send(cmd::Connect{}),
              Response::error("No WireGuard configuration set. Please set config first using "
                              "SetConfig command."));
    EXPECT_EQ(factory->count(), 0u);
}

TEST_F(HandlerTest, ConnectAndDisconnectKeepTheAutoConnectChoice) {
    // After Connect reaches Connected, a repeated Connect succeeds without a second record.
    // Disconnect clears auto_connect and the saved configuration but keeps the held one, so
    // Connect then makes record 2.
    connect_tunnel();
    EXPECT_TRUE(on_disk().auto_connect);
    // Already Connected: no second record.
    EXPECT_EQ(send(cmd::Connect{}), Response::success());
    EXPECT_EQ(factory->count(), 1u);

    EXPECT_EQ(send(cmd::Disconnect{}), Response::success());
    DaemonState saved = on_disk();
    EXPECT_FALSE(saved.auto_connect);
    EXPECT_FALSE(saved.last_config);
    EXPECT_FALSE(run(rt, handler->vpn().connection_state()));
    // The held configuration survives: Connect works again without SetConfig.
    EXPECT_EQ(send(cmd::Connect{}), Response::success());
    EXPECT_EQ(factory->count(), 2u);
}

TEST_F(HandlerTest, DisconnectWithoutTunnelStillClearsTheChoice) {
    // Even with no record to stop, Disconnect writes the withdrawn choice to disk.
    DaemonState saved;
    saved.auto_connect = true;
    saved.last_config = front_end_config();
    make_handler(saved);
    EXPECT_EQ(send(cmd::Disconnect{}), Response::success());
    EXPECT_FALSE(on_disk().auto_connect);
    EXPECT_FALSE(on_disk().last_config);
}

TEST_F(HandlerTest, FailedStartAnswersWithTheTunnelsText) {
    ASSERT_TRUE(send(cmd::GenerateKeypair{}).is_success());
    ASSERT_EQ(send(cmd::SetConfig{front_end_config()}), Response::success());
    // Set after SetConfig but before Connect, so the record created by this Connect fails after
    // its set-up time.
    factory->behaviour.connect_error = "Interface setup failed: Routing setup failed: no";
    EXPECT_EQ(
        send(cmd::Connect{}),
        Response::error("Failed to start VPN: Interface setup failed: Routing setup failed: no"));
    EXPECT_FALSE(in_memory().auto_connect);
}

// ---- Settings that reconnect ---------------------------------------------------------------

TEST_F(HandlerTest, FilterChangeReconnectsARunningTunnel) {
    connect_tunnel();
    factory->behaviour.handshake_time = 10s;  // the replacement stays Handshaking
    transport::DnsFilters filters{.ads = true};
    // On a Connected tunnel this stops record 1 once and creates record 2. Record 2 stays
    // Handshaking because of the 10s handshake time.
    EXPECT_EQ(send(cmd::SetDnsFilters{filters}), Response::success());
    EXPECT_EQ(on_disk().dns_filters, filters);
    ASSERT_EQ(factory->count(), 2u);
    EXPECT_EQ(factory->session(0)->disconnects, 1);
    EXPECT_EQ(factory->session(1)->get(), VpnState::handshaking());
    EXPECT_TRUE(on_disk().auto_connect);

    // Record 2 is not Connected, so the stored choice is saved but no third record is made.
    EXPECT_EQ(send(cmd::SetAllowLocalNetwork{true}), Response::success());
    // Not Connected yet (still handshaking): nothing to reconnect.
    EXPECT_EQ(factory->count(), 2u);
    EXPECT_TRUE(on_disk().allow_local_network);
}

// A settings change recomputes what the service filled in from the settings, and only that.
TEST_F(HandlerTest, SettingsReconnectRecomputesTheFilledPartsFromTheNewSettings) {
    // held reads the holder's current configuration, and running waits for the replacement record
    // to reach Connected.
    auto held = [&] { return run(rt, handler->vpn().get_config()).value(); };
    auto running = [&] { return eventually([&] { return run(rt, handler->vpn().is_running()); }); };
    connect_tunnel();  // no DNS servers and no routes given: both filled in
    // No filters yet: the default filled-in server, matching the empty CompleteConfig case.
    EXPECT_EQ(held().dns, std::vector<std::string>{"10.255.255.0"});

    ASSERT_EQ(send(cmd::SetDnsFilters{{.ads = true, .malware = true}}), Response::success());
    ASSERT_TRUE(running());
    // Same server as the ads-plus-malware CompleteConfig case, so the reconnect recomputed DNS
    // from the new filters.
    EXPECT_EQ(held().dns, std::vector<std::string>{"10.255.255.5"});
    EXPECT_EQ(held().allowed_ips,
              (std::vector<std::string>{"0.0.0.0/0", "::/0", "10.255.255.0/24"}));

    ASSERT_EQ(send(cmd::SetAllowLocalNetwork{true}), Response::success());
    ASSERT_TRUE(running());
    EXPECT_EQ(held().dns, std::vector<std::string>{"10.255.255.5"});
    // The local-network choice swaps in the 34-entry route list and leaves DNS as it was. The
    // saved configuration holds the same list.
    ASSERT_EQ(held().allowed_ips.size(), 34u);
    EXPECT_EQ(held().allowed_ips.front(), "1.0.0.0/8");
    EXPECT_EQ(held().allowed_ips.back(), "2000::/3");
    EXPECT_EQ(on_disk().last_config->allowed_ips, held().allowed_ips);

    // Given by the caller: kept through any settings change.
    auto explicit_config = front_end_config();
    explicit_config.dns = {*common::IpAddr::parse("198.18.0.53")};
    explicit_config.allowed_ips = {"10.66.0.0/16", "0.0.0.0/0"};
    // Routes and DNS given by the caller are not recomputed by the later filter change.
    ASSERT_EQ(send(cmd::SetConfig{explicit_config}), Response::success());
    ASSERT_EQ(send(cmd::SetDnsFilters{{.adult = true}}), Response::success());
    ASSERT_TRUE(running());
    EXPECT_EQ(held().dns, std::vector<std::string>{"198.18.0.53"});
    EXPECT_EQ(held().allowed_ips, (std::vector<std::string>{"10.66.0.0/16", "0.0.0.0/0"}));
}

// A state file written before the service kept track of what it filled in: its configuration
// is re-applied as it was saved.
TEST_F(HandlerTest, SettingsReconnectKeepsAnOlderSavedConfigurationAsSaved) {
    DaemonState saved;
    Keypair own = generate_keypair();
    saved.private_key = own.private_key;
    saved.public_key = own.public_key;
    // The saved configuration is already completed, with DNS and routes filled, and carries no
    // record of which parts were filled in.
    saved.last_config = complete_config(front_end_config(), own.private_key, {}, false).value();
    make_handler(saved);
    // Connect uses the held configuration, not the saved one, so the test sets the held one
    // directly.
    ASSERT_TRUE(run(rt, handler->vpn().set_config(to_tunnel_config(*saved.last_config))));
    ASSERT_EQ(send(cmd::Connect{}), Response::success());
    ASSERT_TRUE(eventually([&] { return run(rt, handler->vpn().is_running()); }));

    ASSERT_EQ(send(cmd::SetDnsFilters{{.ads = true}}), Response::success());
    EXPECT_EQ(factory->count(), 2u);
    // After the reconnect, DNS is still the value saved for no filters, although ads filtering is
    // now on.
    EXPECT_EQ(run(rt, handler->vpn().get_config())->dns, std::vector<std::string>{"10.255.255.0"});
}

TEST_F(HandlerTest, SettingsChangeWithoutTunnelOrSavedConfigurationTouchesNothing) {
    // With no tunnel, the change is stored and no record is created.
    EXPECT_EQ(send(cmd::SetDnsFilters{{.adult = true}}), Response::success());
    EXPECT_EQ(factory->count(), 0u);

    connect_tunnel();
    {
        // Drops the saved configuration under the write lock while the tunnel keeps running. The
        // next settings change then has nothing to reconnect with, so record 1 stays up.
        auto forget = [](CommandHandler& h) -> asio::awaitable<void> {
            auto s = co_await h.state().write();
            s->last_config.reset();
        };
        run(rt, forget(*handler));
    }
    EXPECT_EQ(send(cmd::SetAllowLocalNetwork{true}), Response::success());
    EXPECT_EQ(factory->count(), 1u);
    EXPECT_TRUE(run(rt, handler->vpn().is_running()));
}

TEST_F(HandlerTest, ReconnectGivesUpAfterThreeRefusedAttempts) {
    connect_tunnel();
    {
        auto spoil = [](CommandHandler& h) -> asio::awaitable<void> {
            auto s = co_await h.state().write();
            // 9000 is outside the MTU range, so each reconnect attempt built from the saved
            // configuration is refused.
            s->last_config->mtu = 9000;
        };
        run(rt, spoil(*handler));
    }
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(send(cmd::SetDnsFilters{{.ads = true}}),
              Response::error("Invalid MTU value (must be 1280-1500)"));
    // The three attempts together take at least 200ms, so the handler waits between them.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
    // Record 1 was stopped before the attempts, so no record remains.
    EXPECT_FALSE(run(rt, handler->vpn().connection_state()));  // stays stopped
}

// ---- Queries and small settings ------------------------------------------------------------

TEST_F(HandlerTest, StatusWithoutConnectionShowsOnlyTheEndpoint) {
    auto r = send(cmd::GetStatus{});
    ASSERT_TRUE(status_of(r));
    // Nothing set: every status field is at its default.
    EXPECT_EQ(status_of(r)->status, transport::ConnectionStatus{});

    ASSERT_TRUE(send(cmd::GenerateKeypair{}).is_success());
    ASSERT_EQ(send(cmd::SetConfig{front_end_config()}), Response::success());
    r = send(cmd::GetStatus{});
    transport::ConnectionStatus expected;
    // With a held configuration but no record, only the endpoint is filled in.
    expected.endpoint = *common::SocketAddr::parse("198.18.0.1:51820");
    EXPECT_EQ(status_of(r)->status, expected);
}

TEST_F(HandlerTest, StatusOfARunningTunnelCarriesItsStatistics) {
    connect_tunnel();
    auto s = status_of(send(cmd::GetStatus{}))->status;
    EXPECT_EQ(s.state, VpnState::connected());
    // The relay counts one handshake when it moves the record to Connected. connected_at was set
    // when the record was built, and the duration is 0 because less than a second has passed.
    EXPECT_EQ(s.handshake_count, 1u);
    EXPECT_EQ(s.connection_duration_secs, 0u);
    EXPECT_TRUE(s.connected_at);
    EXPECT_FALSE(s.estimated_rtt_ms);
}

TEST(BuildStatus, FieldsFromTheStatistics) {
    // Both clocks are fixed, so every derived time is exact.
    auto mono = std::chrono::steady_clock::time_point(1000h);
    auto wall = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
    SessionStats st;
    st.connected_at = mono - 90s - 500ms;
    st.since_last_handshake = 12s + 900ms;
    st.rtt = 1s + 234'567'891ns;
    st.tx_bytes = 10;
    st.rx_bytes = 20;
    st.tx_rate = 3;
    st.rx_rate = 4;
    st.handshake_count = 2;
    st.packet_loss = 0.5f;
    StatusInputs in{VpnState::connected(), "[2001:db8::1]:51820", st};
    auto s = build_status(in, wall, mono);
    // connected_at is mono minus 90.5s, converted to wall time and truncated to seconds:
    // 1'700'000'000 − 90.
    EXPECT_EQ(s.connected_at, 1'700'000'000u - 90);
    EXPECT_EQ(s.connection_duration_secs, 90u);
    // 12.9s since the handshake truncates to 12.
    EXPECT_EQ(s.last_handshake, 1'700'000'000u - 12);
    EXPECT_EQ(s.time_since_last_handshake_secs, 12u);
    // 1.234567891s of round-trip time truncates to 1234 ms.
    EXPECT_EQ(s.estimated_rtt_ms, 1234u);
    EXPECT_EQ(s.packet_loss_ratio, 0.5);
    EXPECT_EQ(s.tx_bandwidth, 3u);
    EXPECT_EQ(s.rx_bytes, 20u);
    EXPECT_EQ(s.endpoint->to_string(), "[2001:db8::1]:51820");
    EXPECT_FALSE(s.error);

    // An Error state carries its text; a record without connected_at is not started; an
    // endpoint that does not parse is left out.
    st.connected_at.reset();
    StatusInputs failed{VpnState::error("Handshake timeout after 5 attempts"), "nowhere", st};
    s = build_status(failed, wall, mono);
    EXPECT_EQ(s.error, "Handshake timeout after 5 attempts");
    EXPECT_FALSE(s.endpoint);
    EXPECT_FALSE(s.tx_bytes);
    EXPECT_FALSE(s.connection_duration_secs);
}

TEST_F(HandlerTest, KeyPairIsGeneratedOnFirstNeedAndThenKept) {
    // Before anything needs a key, no public key is reported and no state file exists.
    auto state = send(cmd::GetState{});
    EXPECT_FALSE(std::get<data::State>(*state.data()).snapshot.public_key);
    EXPECT_FALSE(fs::exists(files.state_file));

    // Concurrent first requests share one pair.
    std::vector<std::future<Response>> answers;
    // Eight requests run at once. A single distinct key across all answers shows the pair was
    // generated only once.
    for (int i = 0; i < 8; ++i)
        answers.push_back(
            qorb::runtime::testing::start(rt, handler->handle_command(cmd::GetPublicKey{})));
    std::set<std::string> keys;
    for (auto& a : answers) keys.insert(std::get<data::PublicKey>(*a.get().data()).key);
    ASSERT_EQ(keys.size(), 1u);
    EXPECT_EQ(on_disk().public_key, *keys.begin());

    // GenerateKeypair returns the stored pair rather than making a new one.
    auto pair = std::get<data::Keypair>(*send(cmd::GenerateKeypair{}).data());
    EXPECT_EQ(pair.public_key, *keys.begin());
    EXPECT_EQ(pair.private_key, on_disk().private_key);
}

TEST_F(HandlerTest, SessionTokenAndSnapshot) {
    EXPECT_EQ(send(cmd::SetSessionToken{"tok"}), Response::success());
    EXPECT_EQ(on_disk().session_token, "tok");
    EXPECT_EQ(send(cmd::GetSessionToken{}), Response::success(data::SessionToken{"tok"}));
    ASSERT_EQ(send(cmd::SetAllowLocalNetwork{true}), Response::success());
    EXPECT_EQ(send(cmd::GetDnsFilters{}), Response::success(data::DnsFilters{}));
    transport::DnsFilters filters{.trackers = true, .social = true};
    ASSERT_EQ(send(cmd::SetDnsFilters{filters}), Response::success());
    EXPECT_EQ(send(cmd::GetDnsFilters{}), Response::success(data::DnsFilters{filters}));
    // Field order: no public key, the token, the filters, then allow_local_network as set above.
    transport::StateSnapshot snap{std::nullopt, "tok", filters, true};
    EXPECT_EQ(send(cmd::GetState{}), Response::success(data::State{snap}));
    // Setting no token clears the stored one.
    EXPECT_EQ(send(cmd::SetSessionToken{std::nullopt}), Response::success());
    EXPECT_EQ(send(cmd::GetSessionToken{}), Response::success(data::SessionToken{}));
    EXPECT_EQ(send(cmd::GetDaemonVersion{}), Response::success(data::DaemonVersion{"0.9.2"}));
    EXPECT_EQ(send(cmd::GetAllowLocalNetwork{}), Response::success(data::AllowLocalNetwork{true}));
}

TEST_F(HandlerTest, CrashReportingSettingIsWrittenWorldReadable) {
    fs::create_directories(files.settings_file.parent_path());
    // Starts from a file with an extra key and owner-only mode.
    std::ofstream(files.settings_file) << R"({"crash_reporting": true, "other": 1})";
    fs::permissions(files.settings_file, fs::perms::owner_read | fs::perms::owner_write);
    // The umask is restored right after the one command because it is process-wide state. A 077
    // mask would otherwise strip the group and other bits from files the handler creates.
    mode_t old_mask = ::umask(077);
    auto answer = send(cmd::SetCrashReporting{false});
    ::umask(old_mask);
    EXPECT_EQ(answer, Response::success());
    // The file is rewritten with only crash_reporting, dropping "other", and indented by two
    // spaces.
    EXPECT_EQ(read_file(files.settings_file), "{\n  \"crash_reporting\": false\n}");
    // The file ends up 0644 even under the 077 umask, so its mode does not come from the umask
    // alone.
    EXPECT_EQ(fs::status(files.settings_file).permissions() & fs::perms::all,
              static_cast<fs::perms>(0644));
    EXPECT_EQ(send(cmd::GetCrashReporting{}), Response::success(data::CrashReporting{false}));

    ASSERT_EQ(send(cmd::SetCrashReporting{true}), Response::success());
    EXPECT_EQ(read_file(files.settings_file), "{\n  \"crash_reporting\": true\n}");
    EXPECT_EQ(send(cmd::GetCrashReporting{}), Response::success(data::CrashReporting{true}));
}

TEST_F(HandlerTest, CrashReportingWriteFailureIsAnswered) {
    // A directory at the file's path makes the write fail.
    fs::create_directories(files.settings_file);  // a directory where the file should be
    auto answer = send(cmd::SetCrashReporting{false});
    ASSERT_TRUE(answer.error_text());
    EXPECT_TRUE(answer.error_text()->starts_with("Failed to save setting: "))
        << *answer.error_text();
}

TEST_F(HandlerTest, LogsAreTheNewestEntriesOldestFirst) {
    use_service_logging();
    for (int i = 0; i < 5; ++i) log::info("qorb_daemon::test", "entry {}", i);
    // Asking for 2 gives the newest two lines, oldest first: the last test entry, then GetLogs'
    // own handling line.
    auto logs = std::get<data::Logs>(*send(cmd::GetLogs{2}).data()).entries;
    ASSERT_EQ(logs.size(), 2u);
    // The GetLogs command's own "Handling command" line is the newest.
    EXPECT_EQ(logs[0].message, "entry 4");
    EXPECT_EQ(logs[1].message, "Handling command");
    EXPECT_EQ(logs[0].level, "INFO");
    EXPECT_EQ(logs[0].target, "qorb_daemon::test");
    // A count of 0 yields no entries. A count larger than the ring returns everything the ring
    // holds.
    EXPECT_EQ(send(cmd::GetLogs{0}), Response::success(data::Logs{}));
    auto all = std::get<data::Logs>(*send(cmd::GetLogs{1'000'000}).data()).entries;
    EXPECT_EQ(all.size(), recent_logs(1'000'000).size());
}

TEST_F(HandlerTest, ShutdownFiresOnce) {
    // Two Shutdown commands both succeed, but the sender runs only once.
    int fired = 0;
    run(rt, handler->set_shutdown_sender([&fired] { ++fired; }));
    EXPECT_EQ(send(cmd::Shutdown{}), Response::success());
    EXPECT_EQ(send(cmd::Shutdown{}), Response::success());
    EXPECT_EQ(fired, 1);
}

// The real tunnel's disconnect does not fail, but a record that cannot be stopped must not
// keep the wish to reconnect it at the next start, and a settings change must say so.
TEST_F(HandlerTest, FailedStopsAreAnsweredAndStillWithdrawTheChoice) {
    // Set before connect_tunnel so that the running record inherits the failing disconnect.
    factory->behaviour.disconnect_error = "Device busy";
    connect_tunnel();
    LogMark mark;
    transport::DnsFilters filters{.ads = true};
    // The stop fails, so the reconnect is abandoned. The new filters are still saved, the old
    // record keeps running and a warning is logged.
    EXPECT_EQ(send(cmd::SetDnsFilters{filters}),
              Response::error("Failed to reconnect: Device busy"));
    EXPECT_EQ(on_disk().dns_filters, filters);
    EXPECT_TRUE(run(rt, handler->vpn().is_running()));
    auto lines = mark.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "WARN qorb_daemon::handler: Failed to stop VPN for settings reconnect: "
                        "Device busy"),
              lines.end());

    // The failure is answered, but auto_connect and the saved configuration are withdrawn anyway,
    // while the record stays in the holder.
    EXPECT_EQ(send(cmd::Disconnect{}), Response::error("Failed to stop VPN: Device busy"));
    DaemonState saved = on_disk();
    EXPECT_FALSE(saved.auto_connect);
    EXPECT_FALSE(saved.last_config);
    EXPECT_TRUE(run(rt, handler->vpn().connection_state()));  // the record stays
}

// Every line the handler and the holder write on the main roads, in order, at its level and
// under its target.
TEST_F(HandlerTest, LogLinesOfTheMainRoads) {
    LogMark mark;
    // Sent before any configuration exists, so it logs "no config set".
    send(cmd::Connect{});
    connect_tunnel();
    send(cmd::Connect{});
    {
        auto spoil = [](CommandHandler& h) -> asio::awaitable<void> {
            auto s = co_await h.state().write();
            s->last_config->mtu = 9000;
        };
        run(rt, spoil(*handler));
    }
    // Only attempts 1 and 2 log a retry line; the final refusal adds no handler line before the
    // next command.
    send(cmd::SetDnsFilters{{.ads = true}});
    // Applies only to the record created by the next Connect.
    factory->behaviour.connect_error = "Device error: none left";
    send(cmd::Connect{});
    send(cmd::SetAllowLocalNetwork{true});
    // The token's text does not appear in its log line.
    send(cmd::SetSessionToken{"secret-token"});
    send(cmd::SetCrashReporting{false});
    send(cmd::Shutdown{});

    const std::string h = "qorb_daemon::handler: ";
    // Each line reads "LEVEL target: message", in the order written. The state file's own lines
    // are already left out by LogMark.
    std::vector<std::string> expected = {
        "DEBUG " + h + "Handling command",
        "DEBUG " + h + "Connect: no config set",
        "DEBUG " + h + "Handling command",  // GenerateKeypair
        "DEBUG " + h + "Handling command: SetConfig [keys redacted]",
        "DEBUG " + h + "Handling command",
        "DEBUG " + h + "Connect: starting VPN connection...",
        "INFO qorb_daemon::vpn_state: WireGuard connection started successfully",
        "DEBUG " + h + "Connect: VPN started successfully",
        "DEBUG " + h + "Handling command",
        "DEBUG " + h + "Connect: already running, skipping",
        "DEBUG " + h + "Handling command",
        "DEBUG " + h + "DNS filters updated",
        "DEBUG " + h + "Reconnecting to apply updated settings...",
        "INFO qorb_daemon::vpn_state: WireGuard connection stopped",
        "DEBUG " + h + "Reconnect attempt 1 failed, retrying...",
        "DEBUG " + h + "Reconnect attempt 2 failed, retrying...",
        "DEBUG " + h + "Handling command",
        "DEBUG " + h + "Connect: starting VPN connection...",
        "ERROR qorb_daemon::wireguard: Connection setup failed: Device error: none left",
        "ERROR " + h + "Failed to start VPN connection: Device error: none left",
        "DEBUG " + h + "Handling command",
        "DEBUG " + h + "Allow local network set to: true",
        "DEBUG " + h + "Handling command",
        "DEBUG " + h + "Session token updated",
        "DEBUG " + h + "Handling command",
        "DEBUG " + h + "Crash reporting set to: false",
        "DEBUG " + h + "Handling command",
        "WARN " + h + "Shutdown command received",
    };
    EXPECT_EQ(mark.lines(), expected);
}

// ---- Overlapping Connect and Disconnect ----------------------------------------------------

// Connect and Disconnect from two clients at once, 100 times: whichever wins, the state says
// Connected only while the routes are in place, and no routes stay behind without a tunnel.
TEST_F(HandlerTest, ConnectAndDisconnectTogetherStayConsistent) {
    ASSERT_TRUE(send(cmd::GenerateKeypair{}).is_success());
    ASSERT_EQ(send(cmd::SetConfig{front_end_config()}), Response::success());
    // Set-up and handshake are short enough that a round ends quickly, yet long enough for the two
    // commands to overlap inside connect.
    factory->behaviour.setup_time = 400us;
    factory->behaviour.handshake_time = 50us;
    for (int round = 0; round < 100; ++round) {
        // Both commands are started before either is awaited, so their order varies from round to
        // round.
        auto c = qorb::runtime::testing::start(rt, handler->handle_command(cmd::Connect{}));
        auto d = qorb::runtime::testing::start(rt, handler->handle_command(cmd::Disconnect{}));
        EXPECT_TRUE(c.get().is_success());
        EXPECT_TRUE(d.get().is_success());
        bool has_record = run(rt, handler->vpn().connection_state()).has_value();
        if (has_record) {
            // Connect answered last: its tunnel completes the handshake with its routes.
            EXPECT_TRUE(eventually([&] {
                return status_of(send(cmd::GetStatus{}))->status.state == VpnState::connected();
            })) << "round "
                << round;
            EXPECT_EQ(factory->net->destinations().size(), 3u) << "round " << round;
        } else {
            // This holds only because every teardown removes its routes by destination, whichever
            // record installed them.
            EXPECT_TRUE(factory->net->destinations().empty()) << "round " << round;
        }
        // The saved wish to reconnect at the next start matches what the last answer left.
        EXPECT_EQ(in_memory().auto_connect, has_record) << "round " << round;
    }
    ASSERT_EQ(send(cmd::Disconnect{}), Response::success());
    EXPECT_TRUE(factory->net->destinations().empty());
    // After the final Disconnect, every record ever created ends Disconnected or in Error.
    for (std::size_t i = 0; i < factory->count(); ++i) {
        auto s = factory->session(i)->get();
        EXPECT_TRUE(s == VpnState::disconnected() || s.is(VpnState::Kind::Error)) << i;
    }
}

// A Disconnect sent while the tunnel is still being set up is not answered until the set-up
// is over, and then the tunnel is gone.
TEST_F(HandlerTest, DisconnectDuringSetUpWins) {
    ASSERT_TRUE(send(cmd::GenerateKeypair{}).is_success());
    ASSERT_EQ(send(cmd::SetConfig{front_end_config()}), Response::success());
    // A 30ms set-up leaves the Disconnect time to arrive while connect is still sleeping.
    factory->behaviour.setup_time = 30ms;
    auto c = qorb::runtime::testing::start(rt, handler->handle_command(cmd::Connect{}));
    // Waits until the record exists and its connect has begun before sending Disconnect.
    ASSERT_TRUE(
        eventually([&] { return factory->count() == 1 && factory->session(0)->connect_started; }));
    EXPECT_EQ(send(cmd::Disconnect{}), Response::success());
    // Connect still answers success, but afterwards there is no record, no routes remain, and the
    // record's state is Disconnected.
    EXPECT_EQ(c.get(), Response::success());
    EXPECT_FALSE(run(rt, handler->vpn().connection_state()));
    EXPECT_TRUE(factory->net->destinations().empty());
    EXPECT_EQ(factory->session(0)->get(), VpnState::disconnected());
}

// ---- run_command ---------------------------------------------------------------------------

TEST(RunCommand, ErrorTexts) {
    process::testing::RecordingRunner runner;
    // Queued results are consumed one per call. A failure to execute gives a fixed message and
    // keeps the runner's text as the cause.
    runner.push(std::unexpected(std::string("No such file or directory")));
    auto missing = run_command("launchctl", "load", "/x.plist", "Load service", runner);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "Failed to execute command for: Load service");
    EXPECT_EQ(missing.error().cause, "No such file or directory");

    // Exit code 3 with stdout ignored. The invalid 0xFF byte in stderr is replaced by the UTF-8
    // replacement character in the message.
    runner.push(process::Output{3, "ignored", "bad \xff thing", false});
    auto failed = run_command("launchctl", "load", "/x.plist", "Load service", runner);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "Load service failed with exit code 3: bad \xEF\xBF\xBD thing");
    EXPECT_FALSE(failed.error().cause);

    // A result carrying signal 9 is reported as ended by a signal, followed by its empty stderr.
    runner.push(process::Output{128 + 9, "", "", false, 9});
    EXPECT_EQ(run_command("chmod", "644", "/f", "Set mode", runner).error().message,
              "Set mode was ended by a signal: ");

    runner.push(process::Output{0, "out", "", false});
    EXPECT_TRUE(run_command("chmod", "644", "/f", "Set mode", runner));
    // The runner records each call as the program and its arguments joined by spaces.
    EXPECT_EQ(runner.lines().back(), "chmod 644 /f");
}

}  // namespace
}  // namespace qorb::daemon

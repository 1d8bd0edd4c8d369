#include "daemon/src/vpn_state.hpp"

#include <gtest/gtest.h>

#include <future>

#include "daemon/src/state.hpp"
#include "daemon/src/tunnel/teardown.hpp"
#include "daemon/tests/unit/fake_tunnel.hpp"
#include "platform/process/testing/recording_runner.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::daemon {
namespace {

using namespace std::chrono_literals;
using testing::FakeFactory;
using transport::VpnState;

using runtime::testing::eventually;
using runtime::testing::run;

tunnel::TunnelConfig valid_config() {
    Keypair ours = generate_keypair(), peer = generate_keypair(), psk = generate_keypair();
    tunnel::TunnelConfig c;
    c.private_key = ours.private_key;
    c.public_key = peer.public_key;
    c.preshared_key = psk.public_key;
    c.endpoint = "198.18.0.1:51820";
    c.addresses = {"10.66.0.2/32"};
    c.allowed_ips = {"0.0.0.0/0", "::/0", "10.255.255.0/24"};
    c.dns = std::vector<std::string>{"10.255.255.0"};
    c.mtu = 1420;
    return c;
}

class HolderTest : public ::testing::Test {
  protected:
    runtime::Runtime rt;
    std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>();
    VpnStateHolder holder{factory};

    void configure() { ASSERT_TRUE(run(rt, holder.set_config(valid_config()))); }
    std::optional<VpnState> state() { return run(rt, holder.connection_state()); }
    bool routes_present() { return factory->net->destinations().size() == 3; }
    bool routes_absent() { return factory->net->destinations().empty(); }
};

TEST_F(HolderTest, StartWithoutConfigurationFails) {
    auto r = run(rt, holder.start_vpn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "No configuration set. Please set WireGuard config first.");
    EXPECT_FALSE(state());
    EXPECT_EQ(factory->count(), 0u);
}

TEST_F(HolderTest, SetConfigValidatesMtuAndKeepsThePreviousOnRefusal) {
    struct Case {
        std::uint16_t mtu;
        bool ok;
    } cases[] = {{1280, true}, {1279, false}, {1500, true}, {1501, false}};
    for (auto c : cases) {
        SCOPED_TRACE(c.mtu);
        auto config = valid_config();
        config.mtu = c.mtu;
        auto r = run(rt, holder.set_config(config));
        EXPECT_EQ(r.has_value(), c.ok);
        if (!c.ok) {
            EXPECT_EQ(r.error(), "Invalid MTU value (must be 1280-1500)");
        }
        auto held = run(rt, holder.get_config());
        ASSERT_TRUE(held);
        if (c.ok) {
            EXPECT_EQ(held->mtu, c.mtu);
        } else {
            EXPECT_NE(held->mtu, c.mtu);
        }
    }
}

TEST_F(HolderTest, StartStopLifecycle) {
    configure();
    ASSERT_TRUE(run(rt, holder.start_vpn()));
    EXPECT_TRUE(routes_present());
    ASSERT_TRUE(eventually([&] { return run(rt, holder.is_running()); }));

    // Connected: a second start changes nothing.
    ASSERT_TRUE(run(rt, holder.start_vpn()));
    EXPECT_EQ(factory->count(), 1u);
    EXPECT_EQ(factory->session(0)->disconnects, 0);

    ASSERT_TRUE(run(rt, holder.stop_vpn()));
    EXPECT_FALSE(state());
    EXPECT_TRUE(routes_absent());
    EXPECT_EQ(factory->session(0)->disconnects, 1);
    ASSERT_TRUE(run(rt, holder.stop_vpn()));  // nothing left: silent success
    EXPECT_EQ(factory->session(0)->disconnects, 1);
}

TEST_F(HolderTest, StartReplacesARecordThatIsNotConnected) {
    configure();
    factory->behaviour.handshake_time = 10s;  // stays Handshaking
    ASSERT_TRUE(run(rt, holder.start_vpn()));
    EXPECT_EQ(state(), VpnState::handshaking());
    ASSERT_TRUE(run(rt, holder.start_vpn()));
    ASSERT_EQ(factory->count(), 2u);
    EXPECT_EQ(factory->session(0)->disconnects, 1);
    EXPECT_TRUE(factory->session(0)->retired);
    EXPECT_FALSE(factory->session(1)->retired);
    EXPECT_TRUE(routes_present());

    factory->session(1)->fail("Handshake timeout after 5 attempts");
    EXPECT_FALSE(run(rt, holder.is_running()));
    ASSERT_TRUE(run(rt, holder.start_vpn()));
    EXPECT_EQ(factory->count(), 3u);
    EXPECT_EQ(factory->session(1)->disconnects, 1);
    ASSERT_TRUE(run(rt, holder.stop_vpn()));
}

TEST_F(HolderTest, FailedConnectLeavesNoRecord) {
    configure();
    factory->behaviour.connect_error = "Interface setup failed: Routing setup failed: x";
    auto r = run(rt, holder.start_vpn());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Interface setup failed: Routing setup failed: x");
    EXPECT_FALSE(state());
    EXPECT_EQ(factory->session(0)->get(), VpnState::error(r.error()));
}

TEST_F(HolderTest, FailedStopKeepsTheRecord) {
    configure();
    factory->behaviour.disconnect_error = "Device busy";
    ASSERT_TRUE(run(rt, holder.start_vpn()));
    ASSERT_TRUE(eventually([&] { return run(rt, holder.is_running()); }));
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto r = run(rt, holder.stop_vpn());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Device busy");
        EXPECT_EQ(state(), VpnState::connected());
    }
    EXPECT_EQ(factory->session(0)->disconnects, 2);
}

// A Disconnect that comes while a start is still setting up must win: it waits for the start
// and then removes the tunnel, instead of answering "nothing to stop" and letting it come up.
TEST_F(HolderTest, StopDuringSetUpEndsWithNoTunnel) {
    configure();
    factory->behaviour.setup_time = 20ms;
    auto start = qorb::runtime::testing::start(rt, holder.start_vpn());
    ASSERT_TRUE(
        eventually([&] { return factory->count() == 1 && factory->session(0)->connect_started; }));
    auto stop = run(rt, holder.stop_vpn());
    ASSERT_TRUE(stop);
    ASSERT_TRUE(start.get());
    EXPECT_FALSE(state());
    EXPECT_TRUE(routes_absent());
    // The one record was set up completely (only its set-up adds routes) and then taken down:
    // nothing is left that could bring the routes back.
    ASSERT_EQ(factory->count(), 1u);
    EXPECT_EQ(factory->session(0)->disconnects, 1);
    EXPECT_EQ(factory->session(0)->get(), VpnState::disconnected());
}

// Closing sees the start in flight (its record is published only at its end), and no start
// begins after it; stops still run.
TEST_F(HolderTest, CloseWaitsForTheStartInFlightAndRefusesLaterStarts) {
    configure();
    factory->behaviour.setup_time = 20ms;
    factory->behaviour.handshake_time = 10s;  // stays Handshaking
    auto start = qorb::runtime::testing::start(rt, holder.start_vpn());
    ASSERT_TRUE(
        eventually([&] { return factory->count() == 1 && factory->session(0)->connect_started; }));
    EXPECT_EQ(run(rt, holder.close()), VpnState::handshaking());
    ASSERT_TRUE(start.get());

    auto refused = run(rt, holder.start_vpn());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kShuttingDownText);
    EXPECT_EQ(factory->count(), 1u);
    EXPECT_EQ(factory->session(0)->disconnects, 0);  // a refused start replaces nothing

    ASSERT_TRUE(run(rt, holder.stop_vpn()));
    EXPECT_TRUE(routes_absent());
    EXPECT_EQ(run(rt, holder.close()), std::nullopt);
}

// The relay of a dead record tears down on its own. If that happens after a new record has
// set up the same destinations, it must not take them away.
TEST_F(HolderTest, ReplacedRecordsRelayLeavesTheNewRoutesAlone) {
    configure();
    ASSERT_TRUE(run(rt, holder.start_vpn()));
    ASSERT_TRUE(eventually([&] { return run(rt, holder.is_running()); }));
    auto dead = factory->session(0);
    dead->release_teardown = false;
    dead->fail("Connection expired - no keepalive response");

    ASSERT_TRUE(run(rt, holder.start_vpn()));  // replaces the dead record
    ASSERT_TRUE(eventually([&] { return run(rt, holder.is_running()); }));
    ASSERT_TRUE(routes_present());

    dead->release_teardown = true;
    ASSERT_TRUE(eventually([&] { return dead->relay_teardown_done.load(); }));
    EXPECT_TRUE(run(rt, holder.is_running()));
    EXPECT_TRUE(routes_present());
}

// Starts and stops fired together from many clients: whatever order they run in, the holder
// says Connected only while the routes are in place, and no routes outlive the last record.
TEST_F(HolderTest, ConcurrentStartsAndStopsStayConsistent) {
    configure();
    factory->behaviour.setup_time = 300us;
    factory->behaviour.handshake_time = 100us;
    for (int round = 0; round < 100; ++round) {
        auto a = qorb::runtime::testing::start(rt, holder.start_vpn());
        auto b = qorb::runtime::testing::start(rt, holder.stop_vpn());
        auto c = qorb::runtime::testing::start(rt, holder.start_vpn());
        a.get();
        b.get();
        c.get();
        auto s = state();
        if (!s) {
            EXPECT_TRUE(routes_absent()) << "round " << round;
        } else {
            EXPECT_TRUE(routes_present()) << "round " << round;
        }
        if (round % 2) {
            ASSERT_TRUE(run(rt, holder.stop_vpn()));
        }
    }
    ASSERT_TRUE(run(rt, holder.stop_vpn()));
    EXPECT_TRUE(routes_absent());
    // No tunnel was left running without a record in the holder, and every replaced record
    // was disconnected at most once.
    for (std::size_t i = 0; i < factory->count(); ++i) {
        auto s = factory->session(i)->get();
        EXPECT_TRUE(s == VpnState::disconnected() || s.is(VpnState::Kind::Error))
            << i << " " << s.debug();
        EXPECT_LE(factory->session(i)->disconnects, 1) << i;
    }
}

// The tunnel's side of the hook: the relay of a retired record runs no teardown command at
// all, while an explicit teardown (no flag) and a current record's relay do.
TEST(RelayTeardown, RetiredRecordLeavesTheHostAlone) {
    runtime::Runtime rt;
    process::testing::RecordingRunner runner;
    auto root =
        std::filesystem::temp_directory_path() / ("qorb-teardown-" + std::to_string(::getpid()));
    tunnel::TunnelEnvironment env{&runner, root, nullptr};
    auto retired = tunnel::make_shared_cell(true);
    run(rt, tunnel::teardown_platform(env, "198.18.0.1:51820", {"0.0.0.0/0"}, "qorb0", retired));
    EXPECT_TRUE(runner.calls().empty());

    retired->set(false);
    run(rt, tunnel::teardown_platform(env, "198.18.0.1:51820", {"0.0.0.0/0"}, "qorb0", retired));
    EXPECT_FALSE(runner.calls().empty());
    auto after_current = runner.calls().size();
    run(rt, tunnel::teardown_platform(env, "198.18.0.1:51820", {"0.0.0.0/0"}, "qorb0"));
    EXPECT_EQ(runner.calls().size(), 2 * after_current);
    std::filesystem::remove_all(root);
}

TEST(ToTunnelConfig, WritesAddressesAsText) {
    transport::VpnConfig v;
    v.private_key = "a";
    v.public_key = "b";
    v.preshared_key = "c";
    v.endpoint = *common::SocketAddr::parse("[2001:db8::1]:51820");
    v.addresses = {"10.66.0.2/32", "fd00::2/128"};
    v.allowed_ips = {"0.0.0.0/0"};
    v.dns = {*common::IpAddr::parse("192.0.2.53"), *common::IpAddr::parse("2001:db8::53")};
    v.mtu = 1280;
    v.keepalive = 25;
    auto t = to_tunnel_config(v);
    EXPECT_EQ(t.endpoint, "[2001:db8::1]:51820");
    EXPECT_EQ(t.dns, (std::vector<std::string>{"192.0.2.53", "2001:db8::53"}));
    EXPECT_EQ(t.addresses, v.addresses);
    EXPECT_EQ(t.keepalive, std::optional<std::uint16_t>(25));

    v.dns.clear();
    v.keepalive.reset();
    t = to_tunnel_config(v);
    ASSERT_TRUE(t.dns);  // present and empty
    EXPECT_TRUE(t.dns->empty());
    EXPECT_FALSE(t.keepalive);
}

TEST(ElapsedSince, FutureInstantsGiveZero) {
    auto now = std::chrono::steady_clock::now();
    EXPECT_EQ(elapsed_since(now + 1h), std::chrono::nanoseconds::zero());
    EXPECT_GE(elapsed_since(now - 2s), 2s);
}

}  // namespace
}  // namespace qorb::daemon

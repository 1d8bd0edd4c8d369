// connect's set-up on a real TUN device inside a private namespace, with the system commands
// answered by a script: where each failure stops, its text, and what is left behind.
#include <gtest/gtest.h>

#include "daemon/src/tunnel/tests/tunnel_fixture.hpp"
#include "platform/process/testing/recording_runner.hpp"

namespace qorb::daemon::tunnel {
namespace {

using namespace std::chrono_literals;
using log::Level;
using process::Output;
using transport::VpnState;

// Each test enters the client namespace in SetUp, queues answers on script_ in the order connect
// issues its system commands, and afterwards compares script_.lines() with the commands that were
// actually issued.
class ConnectFailures : public TunnelFixture {
  protected:
    void SetUp() override {
        TunnelFixture::SetUp();
        // A skipped or fatally failed base set-up returns here, before the test thread moves into
        // the client namespace.
        if (IsSkipped() || HasFatalFailure()) return;
        enter_client();
    }

    // The starting configuration: one IPv4 /32 address, the usual allowed ranges, no DNS servers,
    // an MTU of 1420 and 25 as the last field.
    TunnelConfig config() const {
        return {client_keys_.private_key,
                client_keys_.public_key,
                psk_,
                "198.19.7.2:51820",
                {"10.66.7.2/32"},
                kUsualAllowedIps,
                std::nullopt,
                1420,
                25};
    }

    // What `route -n get` prints for a host behind the router.
    void answer_route_query() {
        // This answer names both a gateway and an interface, so connect goes on to add the
        // endpoint host route through 198.18.7.1.
        script_.push(
            Output{0, "   route to: 198.19.7.2\n    gateway: 198.18.7.1\n  interface: veth0\n", "",
                   false});
    }

    // A fresh connection on each call, so the cases of one loop share no state. It starts in
    // connecting so a test can check that a failure leaves it there.
    std::expected<void, WireGuardError> connect_with(TunnelConfig cfg) {
        conn_.emplace(std::move(cfg), TunnelEnvironment{&script_, root_, nullptr});
        conn_->cells.state->set(VpnState::connecting());
        return run(connect(*conn_));
    }

    // Asks the client namespace's real kernel, not the script, so this shows whether the TUN
    // device was really closed.
    bool device_exists(const std::string& name) { return client_ok({"ip", "link", "show", name}); }

    process::testing::RecordingRunner script_;
    std::optional<WireGuardConnection> conn_;
};

TEST_F(ConnectFailures, UnreadableRouteQueryStopsBeforeAnyRoute) {
    // A gateway line but no interface line, so the route info cannot be parsed.
    script_.push(Output{0, "   route to: 198.19.7.2\n    gateway: 198.18.7.1\n", "", false});
    auto r = connect_with(config());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Interface setup failed: Endpoint protection failed: Endpoint protection failed: "
              "Could not parse "
              "gateway/interface from route info for endpoint 198.19.7.2");
    // Only the query ran: no route was added, so there is nothing to remove.
    EXPECT_EQ(script_.lines(), std::vector<std::string>{"route -n get -inet 198.19.7.2"});
    EXPECT_TRUE(logs_.contains(Level::Error,
                               "Failed to protect endpoint (CRITICAL): Endpoint protection failed: "
                               "Could not parse gateway/interface from route info for endpoint "
                               "198.19.7.2"));
    EXPECT_FALSE(device_exists(tun_name()));
}

// A failed connect is never torn down, so it takes back the endpoint's host route itself
// when it added that route, and leaves one that was in the table before.
TEST_F(ConnectFailures, RoutingFailureRemovesWhatThisAttemptAddedAndClosesTheDevice) {
    // The answer given to the endpoint route add, and whether this attempt must then delete that
    // route.
    struct Case {
        const char* name;
        Output endpoint_route;
        bool removes_endpoint_route;
    } cases[] = {
        {"endpoint route added", Output{}, true},
        {"endpoint route there before",
         Output{1, "", "route: writing to routing socket: File exists\n", false}, false},
    };
    // Both cases run in one test, so the script's record keeps growing across them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears earlier log events, so the warning checked below belongs to this case alone.
        logs_.take();
        // Marks where this case's commands begin in the running record.
        const auto earlier = static_cast<std::ptrdiff_t>(script_.lines().size());
        answer_route_query();
        script_.push(c.endpoint_route);
        // Output{} and a zero exit status both count as success, so both /1 routes are added
        // before ::/1 fails.
        script_.push(Output{});                               // 0.0.0.0/1
        script_.push(Output{0, "", "", false});               // 128.0.0.0/1
        script_.push(Output{1, "", "route: boom\n", false});  // ::/1
        auto r = connect_with(config());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(),
                  "Interface setup failed: Routing setup failed: Command execution failed: Failed "
                  "to add route ::/1: route: boom");
        const std::string tun = tun_name();
        std::vector<std::string> expected = {
            "route -n get -inet 198.19.7.2",
            "route add -inet 198.19.7.2 198.18.7.1",
            "route add -inet 0.0.0.0/1 -interface " + tun,
            "route add -inet 128.0.0.0/1 -interface " + tun,
            "route add -inet6 ::/1 -interface " + tun,
            "route delete -inet 0.0.0.0/1",
            "route delete -inet 128.0.0.0/1",
        };
        if (c.removes_endpoint_route) expected.push_back("route delete -inet 198.19.7.2");
        auto lines = script_.lines();
        EXPECT_EQ(std::vector<std::string>(lines.begin() + earlier, lines.end()), expected);
        EXPECT_TRUE(logs_.contains(Level::Warn, "Route setup failed, cleaning up 2 added routes"));
        // The failure comes before DNS, so no resolver file is written.
        EXPECT_FALSE(std::filesystem::exists(resolver_file()));
        EXPECT_FALSE(device_exists(tun));
        // A failed connect leaves the state as it was.
        EXPECT_EQ(get_state(*conn_), VpnState::connecting());
    }
}

TEST_F(ConnectFailures, DnsFailureIsNotFatal) {
    answer_route_query();
    auto cfg = config();
    // An address that fails to parse: connect only warns and goes on.
    cfg.dns = std::vector<std::string>{"not-an-address"};
    auto r = connect_with(cfg);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(logs_.contains(
        Level::Warn,
        "Failed to setup DNS (non-critical): Invalid DNS server address: not-an-address"));
    EXPECT_EQ(get_state(*conn_), VpnState::handshaking());
    EXPECT_EQ(conn_->cells.handshake_attempts->get(), 1u);
    // After a successful connect, both device and tunnel have left the connection.
    EXPECT_FALSE(conn_->device || conn_->tunnel);  // handed to the relay task
    ASSERT_TRUE(run(disconnect(*conn_)));
    // The device goes away only when the relay ends, so this polls for up to 10 s.
    EXPECT_TRUE(eventually([&] { return !device_exists(tun_name()); }, 10s));
}

TEST_F(ConnectFailures, Ipv6PrimaryGetsThePlaceholderAndItsAddressThroughIfconfig) {
    // The answers for the two IPv6 ifconfig calls, queued ahead of the route query because those
    // calls run first.
    script_.push(Output{});                                     // primary
    script_.push(Output{1, "", "ifconfig: refused\n", false});  // secondary IPv6
    answer_route_query();
    auto cfg = config();
    cfg.addresses = {"fd00:66::2/64", "10.66.7.9/24", "fd00:66::3/64"};
    cfg.allowed_ips = {"10.66.7.0/24"};
    auto r = connect_with(cfg);
    ASSERT_TRUE(r) << r.error().text();
    const std::string tun = tun_name();
    auto lines = script_.lines();
    // The order checked below: primary address, secondary IPv6 address, then the endpoint query.
    ASSERT_GE(lines.size(), 3u);
    // The secondary IPv4 address is skipped without a word; the failing IPv6 one only warns.
    EXPECT_EQ(lines[0], "ifconfig " + tun + " inet6 fd00:66::2/64");
    EXPECT_EQ(lines[1], "ifconfig " + tun + " inet6 fd00:66::3/64");
    EXPECT_EQ(lines[2], "route -n get -inet 198.19.7.2");
    EXPECT_TRUE(
        logs_.contains(Level::Info, "Creating TUN device with primary address fd00:66::2/64"));
    EXPECT_TRUE(logs_.contains(
        Level::Warn,
        "Failed to add secondary IPv6 address fd00:66::3/64: Command execution failed: Failed to "
        "configure IPv6 address: ifconfig: refused\n"));
    // The placeholder is one host alone: the kernel routes no network to the device for it
    // (the routes of the allowed ranges are only scripted here).
    auto v4 = client({"ip", "-4", "addr", "show", "dev", tun});
    EXPECT_NE(v4.find("inet 10.0.0.1/32 "), std::string::npos) << v4;
    EXPECT_EQ(client({"ip", "-4", "route", "show", "dev", tun}), "");
    EXPECT_EQ(client({"ip", "-4", "route", "get", "10.0.0.7"}).find("dev " + tun),
              std::string::npos);
    ASSERT_TRUE(run(disconnect(*conn_)));
}

}  // namespace
}  // namespace qorb::daemon::tunnel

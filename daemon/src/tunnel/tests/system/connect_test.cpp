// A real tunnel: our connect in the client namespace against wireguard-go in the peer
// namespace, with the configuration the command handler builds from the usual request.
#include <gtest/gtest.h>

#include <chrono>

#include "daemon/src/tunnel/tests/tunnel_fixture.hpp"

namespace qorb::daemon::tunnel {
namespace {

using namespace std::chrono_literals;
using transport::VpnState;

class ConnectSystem : public TunnelFixture {
  protected:
    // Whether these messages were logged in this order (others may come between).
    bool in_order(const std::vector<std::string>& expected) const {
        auto next = expected.begin();
        for (const auto& e : logs_.events())
            if (next != expected.end() && e.message == *next) ++next;
        return next == expected.end();
    }
    std::size_t count(const std::string& message) const {
        auto events = logs_.events();
        return static_cast<std::size_t>(std::count_if(
            events.begin(), events.end(), [&](const auto& e) { return e.message == message; }));
    }
    std::string lines() const {
        std::string out;
        for (const auto& e : logs_.events()) out += e.message + "\n";
        return out;
    }
};

TEST_F(ConnectSystem, UsualRequestHandshakesRelaysAndTearsDownCleanly) {
    QORB_REQUIRE_SYSTEM("iperf3");
    start_peer(client_keys_.public_key);
    enter_client();
    WireGuardConnection conn(usual_config(), environment());
    conn.cells.state->set(VpnState::connecting());

    auto up = run(connect(conn));
    ASSERT_TRUE(up) << up.error().text();
    const std::string tun = tun_name();
    ASSERT_TRUE(tun.starts_with("utun")) << tun;
    ASSERT_TRUE(eventually([&] { return get_state(conn) == VpnState::connected(); }, 10s))
        << get_state(conn).debug();

    // Both halves of each default route and the extra range go through the device; the
    // endpoint keeps its own route through the router.
    auto v4 = client({"ip", "-4", "route", "show", "dev", tun});
    EXPECT_NE(v4.find("0.0.0.0/1"), std::string::npos) << v4;
    EXPECT_NE(v4.find("128.0.0.0/1"), std::string::npos) << v4;
    EXPECT_NE(v4.find("10.255.255.0/24"), std::string::npos) << v4;
    auto v6 = client({"ip", "-6", "route", "show", "dev", tun});
    EXPECT_NE(v6.find("::/1"), std::string::npos) << v6;
    EXPECT_NE(v6.find("8000::/1"), std::string::npos) << v6;
    EXPECT_NE(client({"ip", "-4", "route", "show", net_->peer_ip()})
                  .find("via " + net_->router_client_ip()),
              std::string::npos);
    EXPECT_EQ(read_file(resolver_file()), "nameserver " + net_->peer_tunnel_ip() + "\n");

    // Through the tunnel, up to the MTU and not one byte beyond (1392 + 28 = 1420).
    EXPECT_TRUE(client_ok({"ping", "-c", "3", "-i", "0.2", "-W", "2", net_->peer_tunnel_ip()}));
    EXPECT_TRUE(client_ok(
        {"ping", "-c", "1", "-W", "2", "-M", "do", "-s", "1392", net_->peer_tunnel_ip()}));
    EXPECT_FALSE(client_ok(
        {"ping", "-c", "1", "-W", "2", "-M", "do", "-s", "1393", net_->peer_tunnel_ip()}));

    {
        auto server = net_->spawn(net_->peer(), {"iperf3", "-s", "-B", net_->peer_tunnel_ip()},
                                  (root_ / "iperf3.log").string());
        ASSERT_TRUE(server) << server.error();
        std::this_thread::sleep_for(300ms);
        for (const char* direction : {"", "-R"}) {
            std::vector<std::string> argv = {"iperf3", "-c", net_->peer_tunnel_ip(), "-t", "2",
                                             "-f",     "m"};
            if (*direction) argv.push_back(direction);
            auto out = net_->exec(net_->client(), argv);
            ASSERT_TRUE(out);
            EXPECT_TRUE(out->success()) << direction << out->out << out->err;
        }
        net_->stop(*server);
    }

    // The once-a-second refresh has counted the traffic.
    ASSERT_TRUE(eventually([&] { return conn.cells.stats->get().rx_bytes > 1'000'000; }, 10s));
    auto stats = conn.cells.stats->get();
    EXPECT_GT(stats.tx_bytes, 1'000'000u);
    EXPECT_EQ(stats.handshake_count, 1u);
    EXPECT_TRUE(stats.since_last_handshake.has_value());
    EXPECT_EQ(stats.encap_failures, 0u);
    EXPECT_EQ(stats.decap_failures, 0u);

    auto down = run(disconnect(conn));
    ASSERT_TRUE(down);
    EXPECT_EQ(get_state(conn), VpnState::disconnected());
    // The relay sees the state at its next pass and ends; the device goes with it.
    EXPECT_TRUE(
        eventually([&] { return logs_.contains(log::Level::Info, "Relay loop exited"); }, 10s));
    EXPECT_TRUE(eventually(
        [&] {
            return !client_ok({"ip", "link", "show", tun});
        },
        10s))
        << "device still present";
    // The teardown ran once, in its order, and left it to disconnect alone.
    EXPECT_TRUE(
        in_order({"Relay loop stopping: disconnected", "Relay loop exited during disconnect"}))
        << lines();
    EXPECT_TRUE(in_order(
        {"Removed endpoint protection for " + net_->peer_ip(), "Routes torn down for qorb0",
         "macOS platform teardown complete for qorb0", "Disconnected from WireGuard"}))
        << lines();
    EXPECT_EQ(count("macOS platform teardown complete for qorb0"), 1u) << lines();
    auto routes = client({"ip", "-4", "route", "show"});
    EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
    EXPECT_EQ(routes.find("10.255.255.0/24"), std::string::npos) << routes;
    EXPECT_EQ(client({"ip", "-4", "route", "show", net_->peer_ip()}), "");
    EXPECT_EQ(client({"ip", "-6", "route", "show", "::/1"}), "");
    EXPECT_FALSE(std::filesystem::exists(resolver_file()));
}

}  // namespace
}  // namespace qorb::daemon::tunnel

// A real tunnel: our connect in the client namespace against wireguard-go in the peer
// namespace, with the configuration the command handler builds from the usual request.
#include <gtest/gtest.h>

#include <chrono>

#include "daemon/src/wireguard/tests/tunnel_fixture.hpp"

namespace qorb::daemon::wireguard {
namespace {

using namespace std::chrono_literals;
using transport::VpnState;

// Adds no members; the fixture supplies the namespaces, the peer and the helpers used below.
class ConnectSystem : public TunnelFixture {};

TEST_F(ConnectSystem, UsualRequestHandshakesRelaysAndTearsDownCleanly) {
    QORB_REQUIRE_SYSTEM("iperf3");
    start_peer(client_keys_.public_key);
    enter_client();
    WireGuardConnection conn(usual_config(), environment());
    conn.cells.state->set(VpnState::connecting());

    // connect returns once set-up is done, while Connected is written later when the handshake
    // completes, hence the wait below.
    auto up = run(connect(conn));
    ASSERT_TRUE(up) << up.error().text();
    const std::string tun = tun_name();
    ASSERT_TRUE(tun.starts_with("utun")) << tun;
    ASSERT_TRUE(eventually([&] { return get_state(conn) == VpnState::connected(); }, 10s))
        << get_state(conn).debug();

    // Both halves of each default route and the extra range go through the device; the
    // endpoint keeps its own route through the router.
    auto v4 = client({"ip", "-4", "route", "show", "dev", tun});
    // The two /1 halves are more specific than an existing /0 default route, so they take all
    // traffic without replacing it.
    EXPECT_NE(v4.find("0.0.0.0/1"), std::string::npos) << v4;
    EXPECT_NE(v4.find("128.0.0.0/1"), std::string::npos) << v4;
    EXPECT_NE(v4.find("10.255.255.0/24"), std::string::npos) << v4;
    auto v6 = client({"ip", "-6", "route", "show", "dev", tun});
    EXPECT_NE(v6.find("::/1"), std::string::npos) << v6;
    EXPECT_NE(v6.find("8000::/1"), std::string::npos) << v6;
    // The endpoint's own route through the router keeps the encrypted datagrams from being sent
    // into the tunnel itself.
    EXPECT_NE(client({"ip", "-4", "route", "show", net_->peer_ip()})
                  .find("via " + net_->router_client_ip()),
              std::string::npos);
    EXPECT_EQ(read_file(resolver_file()), "nameserver " + net_->peer_tunnel_ip() + "\n");

    // Through the tunnel, up to the MTU and not one byte beyond (1392 + 28 = 1420).
    EXPECT_TRUE(client_ok({"ping", "-c", "3", "-i", "0.2", "-W", "2", net_->peer_tunnel_ip()}));
    EXPECT_TRUE(client_ok(
        {"ping", "-c", "1", "-W", "2", "-M", "do", "-s", "1392", net_->peer_tunnel_ip()}));
    // With -M do, fragmentation is forbidden. A 1393-byte payload makes a 1421-byte packet, one
    // byte over the MTU, so this ping must fail.
    EXPECT_FALSE(client_ok(
        {"ping", "-c", "1", "-W", "2", "-M", "do", "-s", "1393", net_->peer_tunnel_ip()}));

    {
        auto server = net_->spawn(net_->peer(), {"iperf3", "-s", "-B", net_->peer_tunnel_ip()},
                                  (root_ / "iperf3.log").string());
        ASSERT_TRUE(server) << server.error();
        // Gives the server time to start listening before the first client connects.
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
    ASSERT_TRUE(eventually([&] { return conn.cells.stats->get().rx_bytes > 1'000'000; }, 3s));
    auto stats = conn.cells.stats->get();
    EXPECT_GT(stats.tx_bytes, 1'000'000u);
    // Exactly one handshake over the whole run, as no rekey is due in this short time.
    EXPECT_EQ(stats.handshake_count, 1u);
    EXPECT_TRUE(stats.since_last_handshake.has_value());
    EXPECT_EQ(stats.encap_failures, 0u);
    EXPECT_EQ(stats.decap_failures, 0u);

    // Disconnect, device removal and route cleanup are timed together against one second.
    auto started = std::chrono::steady_clock::now();
    auto down = run(disconnect(conn));
    ASSERT_TRUE(down);
    EXPECT_EQ(get_state(conn), VpnState::disconnected());
    EXPECT_TRUE(eventually(
        [&] {
            return !client_ok({"ip", "link", "show", tun});
        },
        1s))
        << "device still present";
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);
    auto routes = client({"ip", "-4", "route", "show"});
    EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
    EXPECT_EQ(routes.find("10.255.255.0/24"), std::string::npos) << routes;
    // The endpoint route is gone when the command prints nothing.
    EXPECT_EQ(client({"ip", "-4", "route", "show", net_->peer_ip()}), "");
    EXPECT_EQ(client({"ip", "-6", "route", "show", "::/1"}), "");
    EXPECT_FALSE(std::filesystem::exists(resolver_file()));
}

}  // namespace
}  // namespace qorb::daemon::wireguard

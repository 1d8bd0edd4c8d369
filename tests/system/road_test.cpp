// The whole road of one tunnel through the real service: GetPublicKey, the peer learns the
// key, SetConfig with the front-end's values (empty private key, allowed IPs and DNS),
// Connect, Connected within 10 s, a ping through the tunnel, Disconnect with everything
// removed, auto-reconnect after a restart, Shutdown with exit status 0.
//
// The network is the shared three-namespace topology (tests/lib/netns.hpp): the service in
// the client namespace, wireguard-go in the peer namespace, a router in between.
#include "tests/system/daemon_harness.hpp"

namespace qorb::systest {
namespace {

std::string routes(const testkit::NetnsTopology& net) {
    auto r = net.check(net.client(), {"ip", "route"});
    return r ? *r : r.error();
}

// The routing table once it equals `want`, or the last one read within `limit`: the tunnel
// device goes away with the relay task, a moment after the answer.
std::string routes_settled(const testkit::NetnsTopology& net, const std::string& want,
                           std::chrono::milliseconds limit = 5s) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string now = routes(net);
    while (now != want && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(100ms);
        now = routes(net);
    }
    return now;
}

bool ping(const testkit::NetnsTopology& net, const char* count) {
    auto r = net.exec(net.client(), {"ping", "-c", count, "-W", "2", net.peer_tunnel_ip()});
    return r && r->success();
}

TEST(Road, ConnectPingDisconnectRestartShutdown) {
    QORB_REQUIRE_DAEMON("ip", "ping", "wg", "wireguard-go");
    auto made = testkit::NetnsTopology::create();
    ASSERT_TRUE(made) << made.error();
    auto& net = **made;
    auto psk = testkit::generate_preshared_key();
    ASSERT_TRUE(psk) << psk.error();
    auto root = fresh_root("road");
    std::string routes_before = routes(net);

    {
        SandboxedDaemon daemon(root, net.client());
        ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

        auto key = ctl(daemon.socket(), {"get-public-key"});
        ASSERT_EQ(key.status, 0) << key.err;
        std::string client_public = json_field(key.out, "public_key");
        ASSERT_EQ(client_public.size(), 44u) << key.out;
        auto peer =
            net.start_wireguard_peer({.client_public_key = client_public, .preshared_key = *psk});
        ASSERT_TRUE(peer) << peer.error();

        // As the front-end sends it: the service fills in its key, the routes and the DNS.
        std::string config = front_end_config(*peer, *psk, net.client_tunnel_ip());
        auto set = ctl(daemon.socket(), {"set-config", config});
        ASSERT_EQ(set.status, 0) << set.out << set.err;
        auto connect = ctl(daemon.socket(), {"connect"});
        ASSERT_EQ(connect.status, 0) << connect.out << connect.err;
        ASSERT_EQ(wait_for_state(daemon.socket(), "Connected", 10s), "Connected") << daemon.log();

        EXPECT_TRUE(ping(net, "2"));
        auto status = ctl(daemon.socket(), {"status"}).out;
        EXPECT_NE(json_field(status, "rx_bytes"), "null") << status;
        EXPECT_NE(json_field(status, "rx_bytes"), "0") << status;
        EXPECT_EQ(read_file(root / "resolver/qorb"), "nameserver 10.255.255.0\n");

        EXPECT_EQ(ctl(daemon.socket(), {"disconnect"}).status, 0);
        EXPECT_EQ(wait_for_state(daemon.socket(), "Disconnected", 10s), "Disconnected");
        EXPECT_EQ(routes_settled(net, routes_before), routes_before);
        EXPECT_FALSE(fs::exists(root / "resolver/qorb"));

        // Disconnect forgot the saved configuration; set it again, connect and leave the
        // tunnel up: auto-connect and the configuration are now saved.
        ASSERT_EQ(ctl(daemon.socket(), {"set-config", config}).status, 0);
        ASSERT_EQ(ctl(daemon.socket(), {"connect"}).status, 0);
        ASSERT_EQ(wait_for_state(daemon.socket(), "Connected", 10s), "Connected");
        daemon.kill(SIGKILL);  // as a crash: no shutdown steps
    }

    // launchd would start it again; the saved configuration comes back by itself.
    SandboxedDaemon restarted(root, net.client());
    ASSERT_TRUE(restarted.wait_ready()) << restarted.log();
    EXPECT_NE(restarted.log().find("Auto-reconnect: VPN connection started"), std::string::npos)
        << restarted.log();
    EXPECT_EQ(wait_for_state(restarted.socket(), "Connected", 10s), "Connected");
    EXPECT_TRUE(ping(net, "1"));

    EXPECT_EQ(ctl(restarted.socket(), {"shutdown"}).status, 0);
    EXPECT_EQ(restarted.wait_exit(), 0) << restarted.log();
    auto log = restarted.log();
    EXPECT_NE(log.find("Stopping active VPN connection..."), std::string::npos) << log;
    EXPECT_EQ(routes_settled(net, routes_before), routes_before);
    fs::remove_all(root);
}

}  // namespace
}  // namespace qorb::systest

// The shared namespace fixture itself: the underlay routes through the router, the WireGuard
// peer answers a real tunnel, and nothing is left behind.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>

#include "tests/lib/netns.hpp"

namespace qorb::testkit {
namespace {

bool process_alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

TEST(NetnsFixture, ClientReachesPeerThroughRouterAndCleansUp) {
    QORB_REQUIRE_SYSTEM("ip", "ping");
    std::vector<std::string> names;
    {
        auto net = NetnsTopology::create();
        ASSERT_TRUE(net) << net.error();
        auto& n = **net;
        names = {n.client(), n.router(), n.peer()};
        for (const auto& ns : names) EXPECT_TRUE(std::filesystem::exists("/var/run/netns/" + ns));

        auto ping = n.check(n.client(), {"ping", "-c", "1", "-W", "2", n.peer_ip()});
        EXPECT_TRUE(ping) << ping.error();
        // Off-link: the route to the peer goes through the router, as the service expects.
        auto route = n.check(n.client(), {"ip", "-4", "route", "get", n.peer_ip()});
        ASSERT_TRUE(route) << route.error();
        EXPECT_NE(route->find("via " + n.router_client_ip()), std::string::npos) << *route;

        // The calling thread can step into a namespace and back out.
        auto before = std::filesystem::read_symlink("/proc/thread-self/ns/net");
        {
            auto inside = n.enter(n.client());
            ASSERT_TRUE(inside) << inside.error();
            EXPECT_NE(std::filesystem::read_symlink("/proc/thread-self/ns/net"), before);
        }
        EXPECT_EQ(std::filesystem::read_symlink("/proc/thread-self/ns/net"), before);
    }
    for (const auto& ns : names) EXPECT_FALSE(std::filesystem::exists("/var/run/netns/" + ns));
}

TEST(NetnsFixture, WireGuardPeerAnswersATunnel) {
    QORB_REQUIRE_SYSTEM("ip", "ping", "wg", "wireguard-go");
    pid_t peer_pid = -1, client_pid = -1;
    std::string socket;
    {
        auto net = NetnsTopology::create();
        ASSERT_TRUE(net) << net.error();
        auto& n = **net;
        auto client_keys = generate_keypair();
        ASSERT_TRUE(client_keys) << client_keys.error();
        auto psk = generate_preshared_key();
        ASSERT_TRUE(psk) << psk.error();
        auto peer = n.start_wireguard_peer(
            {.client_public_key = client_keys->public_key, .preshared_key = *psk});
        ASSERT_TRUE(peer) << peer.error();
        peer_pid = peer->pid;
        socket = "/var/run/wireguard/" + peer->interface + ".sock";
        EXPECT_EQ(peer->endpoint, n.peer_ip() + ":51820");
        auto shown = n.check(n.peer(), {"wg", "show", peer->interface, "listen-port"});
        ASSERT_TRUE(shown) << shown.error();
        EXPECT_EQ(*shown, "51820\n");

        // A second wireguard-go in the client namespace stands in for the client side here.
        const std::string wg_if = "qwc" + n.tag();
        auto client =
            n.spawn(n.client(), {"wireguard-go", wg_if}, "/tmp/" + wg_if + ".log",
                    {"WG_PROCESS_FOREGROUND=1", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"});
        ASSERT_TRUE(client) << client.error();
        client_pid = *client;
        const std::string client_socket = "/var/run/wireguard/" + wg_if + ".sock";
        for (int i = 0; i < 250 && !std::filesystem::exists(client_socket); ++i) ::usleep(20'000);
        ASSERT_TRUE(n.check(n.client(), {"wg", "set", wg_if, "private-key", "/dev/stdin"},
                            client_keys->private_key + "\n"));
        ASSERT_TRUE(n.check(
            n.client(),
            {"wg", "set", wg_if, "peer", peer->keys.public_key, "preshared-key", "/dev/stdin",
             "endpoint", peer->endpoint, "allowed-ips", n.peer_tunnel_ip() + "/32"},
            *psk + "\n"));
        ASSERT_TRUE(
            n.check(n.client(), {"ip", "addr", "add", n.client_tunnel_ip() + "/24", "dev", wg_if}));
        ASSERT_TRUE(n.check(n.client(), {"ip", "link", "set", wg_if, "up"}));

        auto ping = n.check(n.client(), {"ping", "-c", "1", "-W", "5", n.peer_tunnel_ip()});
        EXPECT_TRUE(ping) << ping.error();
        EXPECT_TRUE(process_alive(peer_pid));
    }
    // Only what the fixture started is ended, and its control socket is gone with it.
    EXPECT_FALSE(process_alive(peer_pid));
    EXPECT_FALSE(process_alive(client_pid));
    EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace qorb::testkit

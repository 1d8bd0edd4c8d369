// The shared namespace fixture itself: the underlay routes through the router, the WireGuard
// peer answers a real tunnel, nothing is left behind, and what a killed run left is swept.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/lib/netns.hpp"

namespace qorb::testkit {
namespace {

bool process_alive(pid_t pid) {
    return ::kill(pid, 0) == 0;
}

std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

// What a test run killed before its destructors ran leaves behind under one tag.
void leave_behind(const NetnsTopology& like, const std::string& tag) {
    for (const auto& ns : {"qorb-c" + tag, "qorb-r" + tag, "qorb-p" + tag}) {
        auto added = process::run({like.ip_program(), {"netns", "add", ns}});
        ASSERT_TRUE(added && added->success()) << ns;
        std::filesystem::create_directories("/etc/netns/" + ns);
        std::ofstream("/etc/netns/" + ns + "/resolv.conf") << "nameserver 198.18.255.255\n";
    }
    std::filesystem::create_directories("/var/run/wireguard");
    std::ofstream("/var/run/wireguard/qwg" + tag + ".sock") << "";
}

bool left_anything(const std::string& tag) {
    for (const auto& ns : {"qorb-c" + tag, "qorb-r" + tag, "qorb-p" + tag})
        if (std::filesystem::exists("/var/run/netns/" + ns) ||
            std::filesystem::exists("/etc/netns/" + ns))
            return true;
    return std::filesystem::exists("/var/run/wireguard/qwg" + tag + ".sock");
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
        std::filesystem::remove("/var/run/wireguard/" + wg_if + ".sock");  // an earlier pid's
        auto client =
            n.spawn(n.client(), {"wireguard-go", wg_if}, "/tmp/" + wg_if + ".log",
                    {"WG_PROCESS_FOREGROUND=1", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"});
        ASSERT_TRUE(client) << client.error();
        client_pid = *client;
        const std::string client_socket = "/var/run/wireguard/" + wg_if + ".sock";
        for (int i = 0; i < 1500 && !std::filesystem::exists(client_socket); ++i) ::usleep(20'000);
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

TEST(NetnsFixture, CreationSweepsWhatKilledRunsLeftButNothingOfALiveProcess) {
    QORB_REQUIRE_SYSTEM("ip", "wg", "wireguard-go");
    auto first = NetnsTopology::create();
    ASSERT_TRUE(first) << first.error();
    // The names this process takes next: the same pid and the following counter, as a new
    // process whose pid an earlier killed run had would take them.
    const auto [pid, counter] = [&] {
        const std::string& tag = (*first)->tag();
        const auto x = tag.find('x');
        return std::pair{tag.substr(0, x), std::stoul(tag.substr(x + 1))};
    }();
    const std::string reused = pid + "x" + std::to_string(counter + 1);

    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const std::string dead = std::to_string(gone) + "x0";
    // Pid 1 never ends: its names belong to a live process and must survive any sweep.
    const std::string live = "1x" + pid;

    leave_behind(**first, reused);
    leave_behind(**first, dead);
    leave_behind(**first, live);
    first->reset();

    auto second = NetnsTopology::create();
    ASSERT_TRUE(second) << second.error();
    auto& n = **second;
    EXPECT_EQ(n.tag(), reused);
    // The namespace is fresh, not the leftover: its own resolver file and a working peer.
    EXPECT_EQ(read_file("/etc/netns/" + n.client() + "/resolv.conf"), kNamespaceResolvConf);
    auto keys = generate_keypair();
    ASSERT_TRUE(keys) << keys.error();
    auto peer = n.start_wireguard_peer({.client_public_key = keys->public_key});
    ASSERT_TRUE(peer) << peer.error();
    auto shown = n.check(n.peer(), {"wg", "show", peer->interface, "listen-port"});
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(*shown, "51820\n");

    EXPECT_FALSE(left_anything(dead));
    EXPECT_TRUE(left_anything(live));
    for (const auto& ns : {"qorb-c" + live, "qorb-r" + live, "qorb-p" + live}) {
        EXPECT_TRUE(std::filesystem::exists("/var/run/netns/" + ns)) << ns;
        (void)process::run({n.ip_program(), {"netns", "del", ns}});
        std::filesystem::remove_all("/etc/netns/" + ns);
    }
    std::filesystem::remove("/var/run/wireguard/qwg" + live + ".sock");
}

}  // namespace
}  // namespace qorb::testkit

// The application's link against the real service: run in the sandbox (tests/tools/
// qorb-sandbox), reached later than the application starts, killed and started again; and a
// real tunnel driven through the VPN commands against wireguard-go in the namespace fixture.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/vpn/tests/link_kit.hpp"
#include "app/src/vpn/vpn_commands.hpp"
#include "tests/system/daemon_harness.hpp"

namespace qorb::app::vpn {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using runtime::testing::eventually;
using testing::TestLink;

class Commands {
  public:
    explicit Commands(TestLink& link)
        : link_(link), commands_(vpn_commands([&link] { return link.client(); })) {}
    // The resolved JSON text, or "rejected: TEXT".
    std::string call(std::string_view name, json args = json::object()) {
        for (auto& c : commands_)
            if (c.name == name) {
                auto outcome = runtime::testing::run(
                    link_.runtime(), c.run(CommandCall{std::string(name), std::move(args)}));
                return outcome ? outcome->dump() : "rejected: " + outcome.error();
            }
        return "no such command";
    }
    // vpn_get_status's "state", polled until it is `want` or 10 s have passed.
    std::string state_becomes(const std::string& want) {
        std::string state;
        eventually(
            [&] {
                auto status = call("vpn_get_status");
                state = status.starts_with("{") ? json::parse(status)["state"].get<std::string>()
                                                : status;
                return state == want;
            },
            10s, 100ms);
        return state;
    }

  private:
    TestLink& link_;
    std::vector<NamedCommand> commands_;
};

TEST(VpnLinkWithService, ReachedWhenItComesLostWhenKilledReachedAgain) {
    QORB_REQUIRE_DAEMON();
    auto root = systest::fresh_root("vpn-link");
    TestLink link(root / "run/daemon.sock");
    Commands commands(link);
    ASSERT_TRUE(eventually([&] { return link.flags().size() >= 3; }, 10s));
    for (bool flag : link.flags()) EXPECT_FALSE(flag);
    EXPECT_EQ(commands.call("vpn_get_daemon_version"), "rejected: Daemon not connected");

    {
        systest::SandboxedDaemon daemon(root);
        ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
        ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 1; }, 10s));
        EXPECT_EQ(link.flags().back(), true);
        auto events = link.events()->events();
        EXPECT_EQ(events.back().name, kStatusSyncEvent);
        EXPECT_EQ(events.back().payload["state"], "Disconnected") << events.back().payload.dump();
        EXPECT_EQ(events.back().payload.size(), 9u);

        EXPECT_EQ(commands.call("vpn_get_daemon_version"), R"("0.9.2")");
        EXPECT_EQ(commands.call("vpn_is_daemon_connected"), "true");
        // Nothing configured: the service refuses, and the page hears it.
        auto connect = commands.call("vpn_connect");
        EXPECT_TRUE(connect.starts_with("rejected: ")) << connect;
        EXPECT_EQ(commands.call("vpn_set_session_token", {{"token", "t-1"}}), "null");
        EXPECT_EQ(commands.call("vpn_get_session_token"), R"("t-1")");
        auto logs = commands.call("vpn_get_daemon_logs", {{"count", 5}});
        EXPECT_TRUE(logs.starts_with("[{\"timestamp\":")) << logs;
        daemon.kill(SIGKILL);
    }
    ASSERT_TRUE(eventually([&] { return !link.client()->daemon_connected(); }, 10s));
    auto lost = link.flags().size();
    ASSERT_TRUE(eventually([&] { return link.flags().size() >= lost + 2; }, 10s))
        << "attempts go on while the service is away";
    EXPECT_EQ(commands.call("vpn_get_state"), "rejected: Daemon not connected");

    systest::SandboxedDaemon again(root);
    ASSERT_TRUE(again.wait_ready()) << again.log();
    ASSERT_TRUE(eventually([&] { return link.count(kStatusSyncEvent) == 2; }, 10s));
    EXPECT_EQ(commands.call("vpn_get_session_token"), R"("t-1")");
    fs::remove_all(root);
}

TEST(VpnLinkWithService, DrivesARealTunnelThroughTheCommands) {
    QORB_REQUIRE_DAEMON("ip", "ping", "wg", "wireguard-go");
    auto made = testkit::NetnsTopology::create();
    ASSERT_TRUE(made) << made.error();
    auto& net = **made;
    auto psk = testkit::generate_preshared_key();
    ASSERT_TRUE(psk) << psk.error();
    auto root = systest::fresh_root("vpn-road");
    systest::SandboxedDaemon daemon(root, net.client());
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    // A real Connect runs a dozen system tools and a handshake: on a loaded machine that can
    // take longer than the ten seconds a command waits, and this test is about its outcome.
    TestLink link(daemon.socket(), {.command_limit = 30s});
    Commands commands(link);
    ASSERT_TRUE(eventually([&] { return link.client()->daemon_connected(); }, 10s));

    auto key = commands.call("vpn_get_public_key");
    ASSERT_EQ(key.size(), 46u) << key;  // 44 characters of base64 in quotes
    auto peer = net.start_wireguard_peer(
        {.client_public_key = json::parse(key).get<std::string>(), .preshared_key = *psk});
    ASSERT_TRUE(peer) << peer.error();

    json config = {{"private_key", ""},
                   {"public_key", peer->keys.public_key},
                   {"preshared_key", *psk},
                   {"endpoint", peer->endpoint},
                   {"addresses", {net.client_tunnel_ip() + "/32"}},
                   {"allowed_ips", json::array()},
                   {"dns", json::array()},
                   {"mtu", 1420},
                   {"keepalive", 25}};
    // As the page's call arrives: parsed from its text.
    auto args = json::parse(json{{"config", config}}.dump());
    EXPECT_EQ(commands.call("vpn_set_config", args), R"("Config set")");
    EXPECT_EQ(commands.call("vpn_connect"), R"("Connected")");
    ASSERT_EQ(commands.state_becomes("Connected"), "Connected") << daemon.log();
    auto ping = net.exec(net.client(), {"ping", "-c", "2", "-W", "2", net.peer_tunnel_ip()});
    EXPECT_TRUE(ping && ping->success());
    auto status = json::parse(commands.call("vpn_get_status"));
    EXPECT_EQ(status["endpoint"], peer->endpoint);
    EXPECT_GT(status["rx_bytes"].get<std::uint64_t>(), 0u) << status.dump();
    EXPECT_EQ(status.size(), 14u);

    EXPECT_EQ(commands.call("vpn_disconnect"), R"("Disconnected")");
    EXPECT_EQ(commands.state_becomes("Disconnected"), "Disconnected");
    fs::remove_all(root);
}

}  // namespace
}  // namespace qorb::app::vpn

// The real service started twice, restarted with saved state, and shut down on command.
#include <sys/stat.h>

#include <stop_token>

#include "runtime/testing/waits.hpp"
#include "tests/system/daemon_harness.hpp"

namespace qorb::systest {
namespace {

// The client namespace's routing table, or why it could not be read.
std::string client_routes(testkit::NetnsTopology& net) {
    auto r = net.check(net.client(), {"ip", "route"});
    return r ? *r : r.error();
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(DaemonProcess, SingleInstanceModesAndCleanShutdown) {
    QORB_REQUIRE_DAEMON();
    auto root = fresh_root("single");
    SandboxedDaemon first(root);
    ASSERT_TRUE(first.wait_ready()) << first.log();

    // The second start shares the first one's runtime directory and so its lock file.
    SandboxedDaemon second(root);
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_NE(second.log().find("Another instance of the daemon is already running"),
              std::string::npos)
        << second.log();
    EXPECT_EQ(read_file(root / "run/daemon.lock"), std::to_string(first.pid()) + "\n");
    EXPECT_TRUE(first.running());

    EXPECT_EQ(mode_of(root / "run/daemon.sock"), 0660u);
    EXPECT_EQ(mode_of(root / "run"), 0755u);
    EXPECT_EQ(mode_of(root / "data"), 0711u);

    auto version = ctl(first.socket(), {"version"});
    EXPECT_EQ(version.out, "{\"ok\":true,\"data\":{\"version\":\"0.9.2\"}}\n");

    EXPECT_EQ(ctl(first.socket(), {"shutdown"}).status, 0);
    EXPECT_EQ(first.wait_exit(), 0) << first.log();
    auto log = first.log();
    auto none = log.find("No active VPN connection to stop");
    auto done = log.find("Daemon shutdown complete");
    EXPECT_NE(none, std::string::npos) << log;
    EXPECT_NE(done, std::string::npos) << log;
    EXPECT_LT(none, done);
    // Both runtime files stay behind; the lock file keeps the old pid.
    EXPECT_TRUE(fs::exists(root / "run/daemon.sock"));
    EXPECT_EQ(read_file(root / "run/daemon.lock"), std::to_string(first.pid()) + "\n");

    // A stale socket and an unheld lock file from that run are simply reused.
    SandboxedDaemon again(root);
    EXPECT_TRUE(again.wait_ready()) << again.log();
    EXPECT_EQ(ctl(again.socket(), {"shutdown"}).status, 0);
    EXPECT_EQ(again.wait_exit(), 0);
    fs::remove_all(root);
}

TEST(DaemonProcess, SavedConfigThatNoLongerValidatesStillServes) {
    QORB_REQUIRE_DAEMON();
    auto root = fresh_root("autobad");
    fs::create_directories(root / "data");
    // auto_connect set, but the saved keys are not keys.
    std::ofstream(root / "data/state.json") << R"({
  "private_key": null,
  "public_key": null,
  "dns_filters": {"ads": false, "trackers": false, "malware": false, "adult": false, "gambling": false, "social": false},
  "allow_local_network": false,
  "session_token": null,
  "last_config": {"private_key": "bad", "public_key": "bad", "preshared_key": "bad",
                  "endpoint": "198.18.0.1:51820", "addresses": ["10.66.0.2/32"],
                  "allowed_ips": [], "dns": [], "mtu": 1420, "keepalive": null},
  "auto_connect": true
})";
    SandboxedDaemon daemon(root);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    auto log = daemon.log();
    EXPECT_NE(log.find("Auto-reconnecting with saved VPN config..."), std::string::npos) << log;
    EXPECT_NE(log.find("Auto-reconnect: failed to set config: "), std::string::npos) << log;
    auto status = ctl(daemon.socket(), {"status"});
    EXPECT_EQ(json_field(status.out, "state"), "Disconnected") << status.out;
    // The loop only reads the saved choice.
    EXPECT_NE(read_file(root / "data/state.json").find("\"auto_connect\": true"),
              std::string::npos);
    EXPECT_EQ(ctl(daemon.socket(), {"shutdown"}).status, 0);
    EXPECT_EQ(daemon.wait_exit(), 0);
    fs::remove_all(root);
}

// After Shutdown the service answers what it has taken on, and stops the tunnel, before it
// ends; a client still connected may send more meanwhile. A Connect then must not reach the
// handler: it would start a tunnel after the stop, and the process would end with it up. A
// client that leaves its answers unread holds that wait open for its whole limit.
TEST(DaemonProcess, AConnectArrivingDuringTheShutdownLeavesNoTunnel) {
    QORB_REQUIRE_DAEMON("ip", "wg");
    auto made = testkit::NetnsTopology::create();
    ASSERT_TRUE(made) << made.error();
    auto& net = **made;
    const std::string routes_before = client_routes(net);
    // A peer that never answers: the tunnel would stay handshaking, which holds its routes
    // and resolver file all the same.
    auto keys = testkit::generate_keypair();
    ASSERT_TRUE(keys) << keys.error();
    auto psk = testkit::generate_preshared_key();
    ASSERT_TRUE(psk) << psk.error();
    testkit::WireGuardPeer peer{.keys = *keys, .endpoint = net.peer_ip() + ":51820"};
    auto root = fresh_root("shutdown-race");
    SandboxedDaemon daemon(root, net.client());
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    ASSERT_EQ(ctl(daemon.socket(), {"get-public-key"}).status, 0);  // the service's own key
    auto set =
        ctl(daemon.socket(), {"set-config", front_end_config(peer, *psk, net.client_tunnel_ip())});
    ASSERT_EQ(set.status, 0) << set.out << set.err;

    // Takes a few answers now and then, so that its slot is never closed for an answer left
    // untaken, but never all of them: the service is always writing to it.
    RawClient unread(daemon.socket());
    unread.limit_sends(10s);
    ASSERT_TRUE(unread.send(requests(transport::command::GetStatus{}, 4000)));
    std::jthread trickle([&unread](std::stop_token stop) {
        for (int i = 0; i < 100 && !stop.stop_requested(); ++i) {
            std::this_thread::sleep_for(200ms);
            for (int n = 0; n < 10 && unread.receive(); ++n) {
            }
        }
    });
    RawClient late(daemon.socket());
    late.send_message(request(transport::command::GetDaemonVersion{}, 1));
    ASSERT_TRUE(late.receive());  // taken on: no new client is, once Shutdown has come
    for (int i = 0; i < 100 && unread.unread() == 0; ++i) std::this_thread::sleep_for(20ms);

    RawClient shutdown(daemon.socket());
    shutdown.send_message(request(transport::command::Shutdown{}, 2));
    auto stopped = shutdown.receive();
    ASSERT_TRUE(stopped && stopped->id[0] == 2);
    late.send_message(request(transport::command::Connect{}, 3));
    auto refused = late.receive();
    EXPECT_EQ(daemon.wait_exit(), 0);

    ASSERT_TRUE(refused) << daemon.log();
    auto* answer = std::get_if<transport::Response>(&refused->payload);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error_text() ? *answer->error_text() : "(a success)",
              "Daemon is shutting down");
    EXPECT_EQ(daemon.log().find("Connect: starting VPN connection..."), std::string::npos);
    EXPECT_EQ(client_routes(net), routes_before);
    EXPECT_FALSE(fs::exists(root / "resolver/qorb"));
    fs::remove_all(root);
}

// A Shutdown that comes while a Connect is changing the host's network, slowly (each system
// tool takes half a second, so the set-up outlasts the wait for answers): the service waits for
// the set-up, answers the Connect, and stops that tunnel before it ends. Nothing of it is left:
// no route, no resolver file, no takeover of the system's DNS.
TEST(DaemonProcess, AShutdownDuringASlowConnectLeavesNoTunnel) {
    QORB_REQUIRE_DAEMON("ip", "wg", "cat");
    auto made = testkit::NetnsTopology::create();
    ASSERT_TRUE(made) << made.error();
    auto& net = **made;
    auto resolv_conf = [&net] {
        auto r = net.check(net.client(), {"cat", "/etc/resolv.conf"});
        return r ? *r : r.error();
    };
    const std::string routes_before = client_routes(net);
    ASSERT_EQ(resolv_conf(), testkit::kNamespaceResolvConf);
    auto root = fresh_root("slow-connect");
    auto program = slowed_service(root / "service", 500ms);
    ASSERT_TRUE(program) << program.error();
    // A peer that never answers: the tunnel stays handshaking, with its routes and DNS set.
    auto keys = testkit::generate_keypair();
    ASSERT_TRUE(keys) << keys.error();
    auto psk = testkit::generate_preshared_key();
    ASSERT_TRUE(psk) << psk.error();
    testkit::WireGuardPeer peer{.keys = *keys, .endpoint = net.peer_ip() + ":51820"};
    SandboxedDaemon daemon(root, net.client(), std::nullopt, *program);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    ASSERT_EQ(ctl(daemon.socket(), {"get-public-key"}).status, 0);
    auto set =
        ctl(daemon.socket(), {"set-config", front_end_config(peer, *psk, net.client_tunnel_ip())});
    ASSERT_EQ(set.status, 0) << set.out << set.err;

    RawClient connecting(daemon.socket());
    ASSERT_TRUE(connecting.send_message(request(transport::command::Connect{}, 1)));
    bool started = false;
    for (int i = 0; i < 500 && !started; ++i) {
        std::this_thread::sleep_for(20ms);
        started = daemon.log().find("Connect: starting VPN connection...") != std::string::npos;
    }
    ASSERT_TRUE(started) << daemon.log();
    RawClient shutdown(daemon.socket());
    ASSERT_TRUE(shutdown.send_message(request(transport::command::Shutdown{}, 2)));
    auto stopped = shutdown.receive();
    ASSERT_TRUE(stopped && stopped->id[0] == 2);
    // The set-up runs a dozen slowed tools: retried past the client's 10 s receive limit.
    std::optional<transport::IpcMessage> connected;
    for (int i = 0; i < 6 && !connected; ++i) connected = connecting.receive();
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log();

    EXPECT_EQ(client_routes(net), routes_before);
    EXPECT_EQ(resolv_conf(), testkit::kNamespaceResolvConf);
    EXPECT_FALSE(fs::exists(root / "resolver/qorb"));
    auto log = daemon.log();
    EXPECT_NE(log.find("Stopping active VPN connection..."), std::string::npos) << log;
    EXPECT_EQ(log.find("No active VPN connection to stop"), std::string::npos) << log;
    fs::remove_all(root);
    ASSERT_TRUE(connected) << log;
    auto* answer = std::get_if<transport::Response>(&connected->payload);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->is_success()) << (answer->error_text() ? *answer->error_text() : "");
}

// The sandbox's mount points: what it needs must not outlive it on the host. A directory it had
// to make carries its marker; once no sandbox runs (its lock free), none may be left. Its fixed
// locations and lock go under a host directory of this test's own, so no other sandbox on the
// machine (of this run or any other) keeps the clean-up waiting.
TEST(Sandbox, MountsItsRootAndLeavesNoMountPointBehind) {
    QORB_REQUIRE_DAEMON("flock");
    auto root = fresh_root("sandbox");
    auto host = fresh_root("sandbox-host");
    fs::create_directories(host / "run/lock");
    fs::create_directories(host / "etc");
    process::Invocation inv{"/usr/bin/env",
                            {"QORB_SANDBOX_HOST=" + host.string(), sandbox_script().string(),
                             root.string(), "/bin/sh", "-c",
                             "echo run >\"$0/var/run/qorb-daemon/probe\" && "
                             "echo data >\"$0/Library/Application Support/QORB/probe\" && "
                             "echo dns >\"$0/etc/resolver/probe\"",
                             host.string()},
                            60s,
                            {}};
    auto ran = process::run(inv);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(ran->status, 0) << ran->err;
    EXPECT_EQ(read_file(root / "run/probe"), "run\n");
    EXPECT_EQ(read_file(root / "data/probe"), "data\n");
    EXPECT_EQ(read_file(root / "resolver/probe"), "dns\n");

    // The watcher the sandbox left takes the lock once the command has ended, then removes
    // what was made: every location here, /etc itself excepted (it was there before).
    const std::vector<fs::path> made = {host / "var", host / "Library", host / "etc/resolver"};
    std::vector<std::string> left;
    auto gone = runtime::testing::eventually(
        [&] {
            left.clear();
            for (const auto& dir : made)
                if (fs::exists(dir)) left.push_back(dir.string());
            return left.empty();
        },
        60s, 50ms);
    EXPECT_TRUE(gone);
    EXPECT_EQ(left, std::vector<std::string>{});
    EXPECT_TRUE(fs::is_directory(host / "etc"));
    EXPECT_EQ(read_file(root / "run/probe"), "run\n");  // the root itself is the caller's
    fs::remove_all(root);
    fs::remove_all(host);
}

}  // namespace
}  // namespace qorb::systest

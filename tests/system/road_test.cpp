// The whole road of one tunnel through the real service: GetPublicKey, the peer learns the
// key, SetConfig with the front-end's values (empty private key, allowed IPs and DNS),
// Connect, Connected within 10 s, a ping through the tunnel, Disconnect with everything
// removed, auto-reconnect after a restart, Shutdown with exit status 0.
//
//   client ns (service)  <->  router ns  <->  peer ns (wireguard-go, 10.66.0.1)
//   198.18.0.2/30             forwards        198.19.0.2:51820
#include "tests/system/daemon_harness.hpp"

namespace qorb::systest {
namespace {

// Runs a program to completion (bounded) and returns its output; records a failure when it
// does not succeed.
std::string must(std::vector<std::string> argv, std::string input = {}) {
    process::Invocation inv{argv[0], {argv.begin() + 1, argv.end()}, 20s, std::move(input)};
    auto r = process::run(inv);
    std::string line;
    for (auto& a : argv) line += a + " ";
    if (!r) {
        ADD_FAILURE() << line << ": " << r.error();
        return {};
    }
    if (!r->success()) ADD_FAILURE() << line << ": status " << r->status << ": " << r->err;
    return r->out;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Three namespaces and a wireguard-go peer, all named after this process; removed again,
// and only the processes started here are killed, by pid.
class Topology {
  public:
    Topology() : id_(std::to_string(::getpid())) {
        client = "qorb-c" + id_;
        router = "qorb-r" + id_;
        peer = "qorb-p" + id_;
        wg_if = "wgp" + id_;
        for (auto& ns : {client, router, peer}) must({"/usr/sbin/ip", "netns", "add", ns});
        link(client, "qc" + id_, router, "qrc" + id_);
        link(peer, "qp" + id_, router, "qrp" + id_);
        in(client, {"/usr/sbin/ip", "addr", "add", "198.18.0.2/30", "dev", "qc" + id_});
        in(router, {"/usr/sbin/ip", "addr", "add", "198.18.0.1/30", "dev", "qrc" + id_});
        in(router, {"/usr/sbin/ip", "addr", "add", "198.19.0.1/30", "dev", "qrp" + id_});
        in(peer, {"/usr/sbin/ip", "addr", "add", "198.19.0.2/30", "dev", "qp" + id_});
        for (auto& [ns, dev] :
             std::vector<std::pair<std::string, std::string>>{{client, "qc" + id_},
                                                              {router, "qrc" + id_},
                                                              {router, "qrp" + id_},
                                                              {peer, "qp" + id_},
                                                              {client, "lo"},
                                                              {router, "lo"},
                                                              {peer, "lo"}})
            in(ns, {"/usr/sbin/ip", "link", "set", dev, "up"});
        in(router, {"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"});
        in(client, {"/usr/sbin/ip", "route", "add", "default", "via", "198.18.0.1"});
        in(peer, {"/usr/sbin/ip", "route", "add", "default", "via", "198.19.0.1"});
        start_peer();
    }
    ~Topology() {
        if (peer_pid_ > 0) {
            ::kill(peer_pid_, SIGTERM);
            ::waitpid(peer_pid_, nullptr, 0);
        }
        for (auto& ns : {client, router, peer}) {
            process::Invocation inv{"/usr/sbin/ip", {"netns", "del", ns}, 10s, {}};
            (void)process::run(inv);
        }
        std::error_code ec;
        fs::remove("/var/run/wireguard/" + wg_if + ".sock", ec);
    }

    std::string in(const std::string& ns, std::vector<std::string> argv) {
        argv.insert(argv.begin(), {"/usr/sbin/ip", "netns", "exec", ns});
        return must(std::move(argv));
    }
    // Exit status of a command in a namespace.
    int status_in(const std::string& ns, std::vector<std::string> argv) {
        std::vector<std::string> args = {"netns", "exec", ns};
        args.insert(args.end(), argv.begin(), argv.end());
        process::Invocation inv{"/usr/sbin/ip", args, 20s, {}};
        auto r = process::run(inv);
        return r ? r->status : -1;
    }

    void allow_client(const std::string& public_key) {
        in(peer, {"/usr/bin/wg", "set", wg_if, "peer", public_key, "preshared-key", psk_file_,
                  "allowed-ips", "10.66.0.2/32"});
    }

    std::string client, router, peer, wg_if;
    std::string peer_public;
    std::string psk;

  private:
    void link(const std::string& ns_a, const std::string& a, const std::string& ns_b,
              const std::string& b) {
        must({"/usr/sbin/ip", "link", "add", a, "netns", ns_a, "type", "veth", "peer", "name", b,
              "netns", ns_b});
    }

    void start_peer() {
        auto key = trim(must({"/usr/bin/wg", "genkey"}));
        peer_public = trim(must({"/usr/bin/wg", "pubkey"}, key + "\n"));
        psk = trim(must({"/usr/bin/wg", "genpsk"}));
        key_file_ = fs::temp_directory_path() / ("qorb-road-key-" + id_);
        psk_file_ = fs::temp_directory_path() / ("qorb-road-psk-" + id_);
        std::ofstream(key_file_) << key << "\n";
        std::ofstream(psk_file_) << psk << "\n";
        fs::permissions(key_file_, fs::perms::owner_read | fs::perms::owner_write);
        peer_pid_ = ::fork();
        if (peer_pid_ == 0) {
            ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
            ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
            int fd = ::open("/dev/null", O_WRONLY);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            ::execl("/usr/sbin/ip", "ip", "netns", "exec", peer.c_str(), "/usr/bin/wireguard-go",
                    wg_if.c_str(), nullptr);
            ::_exit(127);
        }
        for (int i = 0; i < 100 && status_in(peer, {"/usr/sbin/ip", "link", "show", wg_if}) != 0;
             ++i)
            std::this_thread::sleep_for(50ms);
        in(peer, {"/usr/bin/wg", "set", wg_if, "private-key", key_file_, "listen-port", "51820"});
        in(peer, {"/usr/sbin/ip", "addr", "add", "10.66.0.1/24", "dev", wg_if});
        in(peer, {"/usr/sbin/ip", "link", "set", wg_if, "up"});
        fs::remove(key_file_);
    }

    std::string id_;
    std::string key_file_, psk_file_;
    pid_t peer_pid_ = -1;
};

std::string wait_for_state(const fs::path& socket, const std::string& want,
                           std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    std::string state;
    while (std::chrono::steady_clock::now() < end) {
        state = json_field(ctl(socket, {"status"}).out, "state");
        if (state == want) break;
        std::this_thread::sleep_for(100ms);
    }
    return state;
}

TEST(Road, ConnectPingDisconnectRestartShutdown) {
    QORB_REQUIRE_SYSTEM();
    for (auto tool : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/bin/ping"})
        if (!fs::exists(tool)) {
            const char* ci = std::getenv("CI");
            if (ci && std::string(ci) == "true") FAIL() << "missing " << tool;
            GTEST_SKIP() << "missing " << tool;
        }
    Topology net;
    auto root = fresh_root("road");
    std::string routes_before = net.in(net.client, {"/usr/sbin/ip", "route"});

    std::string client_public;
    {
        SandboxedDaemon daemon(root, net.client);
        ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

        auto key = ctl(daemon.socket(), {"get-public-key"});
        ASSERT_EQ(key.status, 0) << key.err;
        client_public = json_field(key.out, "public_key");
        ASSERT_EQ(client_public.size(), 44u) << key.out;
        net.allow_client(client_public);

        std::string config = fmt::format(
            R"({{"private_key":"","public_key":"{}","preshared_key":"{}","endpoint":"198.19.0.2:51820","addresses":["10.66.0.2/32"],"allowed_ips":[],"dns":[],"mtu":1420,"keepalive":25}})",
            net.peer_public, net.psk);
        auto set = ctl(daemon.socket(), {"set-config", config});
        ASSERT_EQ(set.status, 0) << set.out << set.err;
        auto connect = ctl(daemon.socket(), {"connect"});
        ASSERT_EQ(connect.status, 0) << connect.out << connect.err;
        ASSERT_EQ(wait_for_state(daemon.socket(), "Connected", 10s), "Connected") << daemon.log();

        EXPECT_EQ(net.status_in(net.client, {"/usr/bin/ping", "-c", "2", "-W", "2", "10.66.0.1"}),
                  0);
        auto status = ctl(daemon.socket(), {"status"}).out;
        EXPECT_NE(json_field(status, "rx_bytes"), "null") << status;
        EXPECT_EQ(read_file(root / "resolver/qorb"), "nameserver 10.255.255.0\n");

        EXPECT_EQ(ctl(daemon.socket(), {"disconnect"}).status, 0);
        EXPECT_EQ(wait_for_state(daemon.socket(), "Disconnected", 5s), "Disconnected");
        EXPECT_EQ(net.in(net.client, {"/usr/sbin/ip", "route"}), routes_before);
        EXPECT_FALSE(fs::exists(root / "resolver/qorb"));

        // Connect again and leave the tunnel up: auto-connect is now set and saved.
        ASSERT_EQ(ctl(daemon.socket(), {"connect"}).status, 0);
        ASSERT_EQ(wait_for_state(daemon.socket(), "Connected", 10s), "Connected");
        daemon.kill(SIGKILL);  // as a crash: no shutdown steps
    }

    // launchd would start it again; the saved configuration comes back by itself.
    SandboxedDaemon restarted(root, net.client);
    ASSERT_TRUE(restarted.wait_ready()) << restarted.log();
    EXPECT_NE(restarted.log().find("Auto-reconnect: VPN connection started"), std::string::npos)
        << restarted.log();
    EXPECT_EQ(wait_for_state(restarted.socket(), "Connected", 10s), "Connected");
    EXPECT_EQ(net.status_in(net.client, {"/usr/bin/ping", "-c", "1", "-W", "2", "10.66.0.1"}), 0);

    EXPECT_EQ(ctl(restarted.socket(), {"shutdown"}).status, 0);
    EXPECT_EQ(restarted.wait_exit(), 0) << restarted.log();
    auto log = restarted.log();
    EXPECT_NE(log.find("Stopping active VPN connection..."), std::string::npos) << log;
    EXPECT_EQ(net.in(net.client, {"/usr/sbin/ip", "route"}), routes_before);
    fs::remove_all(root);
}

}  // namespace
}  // namespace qorb::systest

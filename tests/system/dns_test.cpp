// DNS through the tunnel takes effect: a name server in the peer namespace, on the address the
// service derives from the DNS filters, answers lookups made in the client namespace only
// while the tunnel is up, and they reach it through the tunnel. Before and after, the client
// namespace's own resolver configuration is in force, byte for byte.
//
// The service runs in the client namespace of the shared topology (tests/lib/netns.hpp), whose
// /etc/resolv.conf is private to that namespace.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>

#include "tests/system/daemon_harness.hpp"

namespace qorb::systest {
namespace {

// The filter address of a service with no DNS filter chosen.
constexpr const char* kFilterAddress = "10.255.255.0";
constexpr const char* kName = "vpn-check.qorb.test";

// A name server answering A queries for kName from a thread whose socket lives in a namespace.
// It records where every query came from.
class NameServer {
  public:
    NameServer(const testkit::NetnsTopology& net, const std::string& ns, std::string answer)
        : answer_(std::move(answer)) {
        std::promise<std::string> bound;
        auto ready = bound.get_future();
        thread_ = std::thread([&, ns] {
            auto inside = net.enter(ns);
            if (!inside) return bound.set_value(inside.error());
            fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(53);
            ::inet_pton(AF_INET, kFilterAddress, &addr.sin_addr);
            if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                return bound.set_value(std::string("bind: ") + std::strerror(errno));
            bound.set_value({});
            serve();
        });
        error_ = ready.get();
    }
    ~NameServer() {
        stop_ = true;
        thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    const std::string& error() const { return error_; }
    std::set<std::string> sources() const {
        std::lock_guard lock(mu_);
        return sources_;
    }

  private:
    void serve() {
        // Bounded by the test's own time limit as well: at most ten minutes.
        for (int i = 0; i < 6000 && !stop_; ++i) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            std::uint8_t buf[512];
            sockaddr_in from{};
            socklen_t len = sizeof from;
            ssize_t n =
                ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 12) continue;
            char text[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            {
                std::lock_guard lock(mu_);
                sources_.insert(text);
            }
            auto reply = answer(std::vector<std::uint8_t>(buf, buf + n));
            ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }

    // The query's question with one A record for kName, or "no such name" for anything else.
    std::vector<std::uint8_t> answer(std::vector<std::uint8_t> query) const {
        std::size_t at = 12;
        std::string name;
        while (at < query.size() && query[at] != 0) {
            std::size_t len = query[at];
            if (!name.empty()) name += '.';
            name.append(reinterpret_cast<const char*>(&query[at + 1]),
                        std::min(len, query.size() - at - 1));
            at += len + 1;
        }
        const std::size_t question_end = std::min(at + 5, query.size());
        const bool type_a = question_end == at + 5 && query[at + 1] == 0 && query[at + 2] == 1;
        std::vector<std::uint8_t> reply(query.begin(), query.begin() + question_end);
        reply[2] = 0x81;  // a response, recursion desired as asked
        reply[4] = 0, reply[5] = 1;
        reply[8] = reply[9] = reply[10] = reply[11] = 0;
        if (name != kName) {
            reply[3] = 0x83;  // recursion available, no such name
            reply[6] = reply[7] = 0;
            return reply;
        }
        reply[3] = 0x80;
        reply[6] = 0, reply[7] = type_a ? 1 : 0;
        if (!type_a) return reply;
        in_addr a{};
        ::inet_pton(AF_INET, answer_.c_str(), &a);
        const auto* octets = reinterpret_cast<const std::uint8_t*>(&a.s_addr);
        // Name by pointer to the question, type A, class IN, TTL 0, four octets.
        for (std::uint8_t b : {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 0, 0, 4}) reply.push_back(b);
        reply.insert(reply.end(), octets, octets + 4);
        return reply;
    }

    std::string answer_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::string error_;
    mutable std::mutex mu_;
    std::set<std::string> sources_;
    std::thread thread_;
};

std::string lookup(const testkit::NetnsTopology& net) {
    auto r = net.exec(net.client(), {"getent", "ahostsv4", kName});
    if (!r) return r.error();
    if (!r->success()) return fmt::format("lookup failed ({})", r->status);
    return r->out.substr(0, r->out.find_first_of(" \t\n"));
}

std::string client_resolv_conf(const testkit::NetnsTopology& net) {
    auto r = net.check(net.client(), {"cat", "/etc/resolv.conf"});
    return r ? *r : r.error();
}

TEST(Dns, TheTunnelsServerAnswersTheClientOnlyWhileConnected) {
    QORB_REQUIRE_DAEMON("ip", "wg", "wireguard-go", "getent", "cat");
    auto made = testkit::NetnsTopology::create();
    ASSERT_TRUE(made) << made.error();
    auto& net = **made;
    const std::string answer = fmt::format("10.66.{}.77", net.subnet());
    ASSERT_TRUE(net.check(net.peer(),
                          {"ip", "addr", "add", std::string(kFilterAddress) + "/32", "dev", "lo"}));
    NameServer server(net, net.peer(), answer);
    ASSERT_EQ(server.error(), "");
    auto root = fresh_root("dns");

    SandboxedDaemon daemon(root, net.client());
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    auto key = ctl(daemon.socket(), {"get-public-key"});
    ASSERT_EQ(key.status, 0) << key.err;
    auto psk = testkit::generate_preshared_key();
    ASSERT_TRUE(psk) << psk.error();
    auto peer = net.start_wireguard_peer(
        {.client_public_key = json_field(key.out, "public_key"), .preshared_key = *psk});
    ASSERT_TRUE(peer) << peer.error();

    EXPECT_EQ(lookup(net), "lookup failed (2)");
    EXPECT_EQ(client_resolv_conf(net), testkit::kNamespaceResolvConf);

    // No DNS server given: the service fills in the filter address and routes it.
    std::string config = front_end_config(*peer, *psk, net.client_tunnel_ip());
    auto set = ctl(daemon.socket(), {"set-config", config});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
    ASSERT_EQ(ctl(daemon.socket(), {"connect"}).status, 0);
    ASSERT_EQ(wait_for_state(daemon.socket(), "Connected", 10s), "Connected") << daemon.log();

    EXPECT_EQ(lookup(net), answer) << client_resolv_conf(net) << daemon.log();
    EXPECT_EQ(server.sources(), std::set<std::string>{net.client_tunnel_ip()})
        << "queries must arrive through the tunnel";
    EXPECT_EQ(read_file(root / "resolver/qorb"), "nameserver 10.255.255.0\n");

    ASSERT_EQ(ctl(daemon.socket(), {"disconnect"}).status, 0);
    EXPECT_EQ(wait_for_state(daemon.socket(), "Disconnected", 10s), "Disconnected");
    // Torn down a moment after the answer.
    std::string restored;
    for (int i = 0; i < 100 && restored != testkit::kNamespaceResolvConf; ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        restored = client_resolv_conf(net);
    }
    EXPECT_EQ(restored, testkit::kNamespaceResolvConf);
    EXPECT_EQ(lookup(net), "lookup failed (2)");

    EXPECT_EQ(ctl(daemon.socket(), {"shutdown"}).status, 0);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log();
    fs::remove_all(root);
}

}  // namespace
}  // namespace qorb::systest

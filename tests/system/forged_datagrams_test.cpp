// A flood of forged datagrams against a Connected tunnel of the real service, sent by a third
// host on the path (the router namespace) while iperf3 runs through the tunnel: every WireGuard
// message type, shaped as the protocol expects (sizes, a receiver index the host has seen on
// the wire) but authenticated by nothing. The tunnel must stay Connected and carry the
// traffic, and the service's log ring must keep what it held before the flood.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <netpacket/packet.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>

#include "runtime/testing/waits.hpp"
#include "tests/system/daemon_harness.hpp"

namespace qorb::systest {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kForgedDatagrams = 100'000;
constexpr int kBatch = 250;                  // sent back to back, then a short pause
constexpr auto kBatchPause = 10ms;           // about 25,000 datagrams a second
constexpr std::size_t kRingSize = 1000;      // the service's in-memory log ring
constexpr std::size_t kForgedLinesMax = 50;  // far below the ring, far above a rate limit

// The service's log ring, oldest first.
std::vector<std::string> ring_messages(const fs::path& socket) {
    auto out = ctl(socket, {"logs", std::to_string(kRingSize)});
    auto json = nlohmann::json::parse(out.out, nullptr, false);
    std::vector<std::string> messages;
    if (json.is_discarded() || !json.contains("data") || !json["data"].is_array()) return messages;
    for (const auto& e : json["data"]) messages.push_back(e.value("message", ""));
    return messages;
}

bool any_contains(const std::vector<std::string>& lines, std::string_view text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// What a host on the path learns from one transport message of the peer to the client.
struct Seen {
    std::uint16_t client_port = 0;
    std::uint32_t receiver_index = 0;  // the client's session index, as on the wire
};

// Watches the router's interfaces (the calling thread is in the router namespace) for a
// transport message from the peer to the client, for at most `limit`.
std::optional<Seen> watch_for_transport(const testkit::NetnsTopology& net,
                                        std::chrono::milliseconds limit) {
    int fd = ::socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_IP));
    if (fd < 0) return std::nullopt;
    timeval tv{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    in_addr peer{}, client{};
    ::inet_pton(AF_INET, net.peer_ip().c_str(), &peer);
    ::inet_pton(AF_INET, net.client_ip().c_str(), &client);

    std::optional<Seen> seen;
    std::array<std::uint8_t, 2048> buf;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!seen && std::chrono::steady_clock::now() < end) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr) + 32)) continue;
        iphdr ip;
        std::memcpy(&ip, buf.data(), sizeof ip);
        const std::size_t header = ip.ihl * 4u;
        if (ip.version != 4 || ip.protocol != IPPROTO_UDP || ip.saddr != peer.s_addr ||
            ip.daddr != client.s_addr || static_cast<std::size_t>(n) < header + sizeof(udphdr) + 32)
            continue;
        udphdr udp;
        std::memcpy(&udp, buf.data() + header, sizeof udp);
        const std::uint8_t* msg = buf.data() + header + sizeof udp;
        if (msg[0] != 4 || msg[1] != 0 || msg[2] != 0 || msg[3] != 0) continue;
        Seen s;
        s.client_port = ntohs(udp.dest);
        s.receiver_index = static_cast<std::uint32_t>(msg[4] | msg[5] << 8 | msg[6] << 16 |
                                                      static_cast<std::uint32_t>(msg[7]) << 24);
        seen = s;
    }
    ::close(fd);
    return seen;
}

// Datagram number `i` of the flood: the message types in turn, each of the protocol's size
// and with its type field, the rest random.
Bytes forged(int i, const Seen& seen, std::mt19937& rng) {
    auto random_bytes = [&](std::size_t n) {
        Bytes b(n);
        for (auto& x : b) x = static_cast<std::uint8_t>(rng());
        return b;
    };
    auto with_index = [&](Bytes b) {
        for (int k = 0; k < 4; ++k)
            b[4 + k] = static_cast<std::uint8_t>(seen.receiver_index >> 8 * k);
        return b;
    };
    Bytes d;
    switch (i % 5) {
        case 0:  // handshake initiation
            d = random_bytes(148);
            break;
        case 1:  // handshake response, to the index the client uses
            d = with_index(random_bytes(92));
            break;
        case 2:  // cookie reply
            d = with_index(random_bytes(64));
            break;
        case 3:  // transport message on the live session, garbage ciphertext
            d = with_index(random_bytes(32 + rng() % 1200));
            break;
        default:  // anything at all
            return random_bytes(1 + rng() % 1400);
    }
    d[0] = static_cast<std::uint8_t>(1 + i % 5);
    d[1] = d[2] = d[3] = 0;
    return d;
}

TEST(ForgedDatagrams, AFloodFromAThirdHostNeitherEndsNorDegradesTheTunnel) {
    QORB_REQUIRE_DAEMON("ip", "ping", "wg", "wireguard-go", "iperf3", "ss");
    auto made = testkit::NetnsTopology::create();
    ASSERT_TRUE(made) << made.error();
    auto& net = **made;
    auto psk = testkit::generate_preshared_key();
    ASSERT_TRUE(psk) << psk.error();
    auto root = fresh_root("forged");
    SandboxedDaemon daemon(root, net.client());
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

    auto key = ctl(daemon.socket(), {"get-public-key"});
    ASSERT_EQ(key.status, 0) << key.err;
    auto peer = net.start_wireguard_peer(
        {.client_public_key = json_field(key.out, "public_key"), .preshared_key = *psk});
    ASSERT_TRUE(peer) << peer.error();
    auto config = front_end_config(*peer, *psk, net.client_tunnel_ip());
    ASSERT_EQ(ctl(daemon.socket(), {"set-config", config}).status, 0);
    ASSERT_EQ(ctl(daemon.socket(), {"connect"}).status, 0);
    ASSERT_EQ(wait_for_state(daemon.socket(), "Connected", 20s), "Connected") << daemon.log();

    // The router sees a transport message of the peer go by while the client pings.
    std::optional<Seen> seen;
    {
        std::atomic<bool> watching = false;
        std::thread watcher([&] {
            auto inside = net.enter(net.router());
            if (!inside) return;
            watching = true;
            seen = watch_for_transport(net, 15s);
        });
        for (int i = 0; i < 100 && !watching; ++i) std::this_thread::sleep_for(50ms);
        auto ping = net.exec(net.client(),
                             {"ping", "-c", "5", "-i", "0.2", "-W", "2", net.peer_tunnel_ip()});
        watcher.join();
        ASSERT_TRUE(ping && ping->success());
    }
    ASSERT_TRUE(seen) << "no transport message of the peer seen on the router";

    auto ring_before = ring_messages(daemon.socket());
    ASSERT_TRUE(any_contains(ring_before, "WireGuard handshake complete"));

    auto server = net.spawn(net.peer(), {"iperf3", "-s", "-1", "-B", net.peer_tunnel_ip()},
                            (root / "iperf3.log").string());
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(runtime::testing::eventually(
        [&] {
            auto ss = net.exec(net.peer(), {"ss", "-Hltn", "sport = :5201"});
            return ss && ss->out.find("LISTEN") != std::string::npos;
        },
        10s, 50ms));

    // The flood, from the router's own address to the client's tunnel socket.
    std::atomic<int> sent = 0;
    std::thread flood([&] {
        auto inside = net.enter(net.router());
        if (!inside) return;
        int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(seen->client_port);
        ::inet_pton(AF_INET, net.client_ip().c_str(), &to.sin_addr);
        std::mt19937 rng(20261214);
        for (int i = 0; i < kForgedDatagrams; ++i) {
            auto d = forged(i, *seen, rng);
            if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
                static_cast<ssize_t>(d.size()))
                ++sent;
            if (i % kBatch == kBatch - 1) std::this_thread::sleep_for(kBatchPause);
        }
        ::close(fd);
    });

    // Every state read while the flood runs (and the iperf3 run) must be Connected.
    std::vector<std::string> states;
    std::mutex states_mu;
    std::atomic<bool> sampling = true;
    std::thread sampler([&] {
        for (int i = 0; i < 240 && sampling; ++i) {
            auto s = json_field(ctl(daemon.socket(), {"status"}).out, "state");
            {
                std::lock_guard lock(states_mu);
                states.push_back(s);
            }
            std::this_thread::sleep_for(250ms);
        }
    });

    auto iperf =
        net.exec(net.client(), {"iperf3", "-c", net.peer_tunnel_ip(), "-t", "8", "-f", "m"});
    flood.join();
    sampling = false;
    sampler.join();
    net.stop(*server);

    EXPECT_EQ(sent.load(), kForgedDatagrams);
    ASSERT_TRUE(iperf) << iperf.error();
    EXPECT_TRUE(iperf->success()) << iperf->out << iperf->err;
    EXPECT_NE(iperf->out.find("receiver"), std::string::npos) << iperf->out;
    ASSERT_FALSE(states.empty());
    auto left = std::find_if(states.begin(), states.end(),
                             [](const std::string& s) { return s != "Connected"; });
    EXPECT_EQ(left, states.end()) << "state during the flood: " << *left;
    EXPECT_EQ(wait_for_state(daemon.socket(), "Connected", 10s), "Connected") << daemon.log();
    EXPECT_TRUE(
        net.exec(net.client(), {"ping", "-c", "1", "-W", "2", net.peer_tunnel_ip()})->success());

    // The flood reached the relay (its first lines are logged) ...
    auto log = daemon.log();
    EXPECT_NE(log.find("Decryption failed: InvalidMac"), std::string::npos);
    EXPECT_NE(log.find("Decryption failed: InvalidAeadTag"), std::string::npos);
    // ... but left the ring as it was: what was there is still there, and the flood's lines
    // are a handful.
    auto ring_after = ring_messages(daemon.socket());
    EXPECT_TRUE(any_contains(ring_after, "WireGuard handshake complete"));
    EXPECT_TRUE(any_contains(ring_after, "Creating TUN device with primary address"));
    auto forged_lines = std::count_if(ring_after.begin(), ring_after.end(), [](const auto& m) {
        return m.find("Decryption failed") != std::string::npos ||
               m.find("Decapsulation error") != std::string::npos ||
               m.find("Invalid packet format") != std::string::npos;
    });
    EXPECT_LE(static_cast<std::size_t>(forged_lines), kForgedLinesMax);

    EXPECT_EQ(ctl(daemon.socket(), {"shutdown"}).status, 0);
    EXPECT_EQ(daemon.wait_exit(), 0) << daemon.log();
    fs::remove_all(root);
}

}  // namespace
}  // namespace qorb::systest

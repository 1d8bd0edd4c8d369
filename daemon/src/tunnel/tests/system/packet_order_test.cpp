// Our tunnel against our own responder, both relays busy at once: numbered UDP datagrams of
// every size up to the MTU go both ways at the same time, and each side must receive the
// other's in order, whole and once, while the relays' byte counters and the devices' packet
// counters account for exactly what was sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "daemon/src/tunnel/tests/responder.hpp"
#include "daemon/src/tunnel/tests/tunnel_fixture.hpp"

namespace qorb::daemon::tunnel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using transport::VpnState;

constexpr std::uint16_t kListenPort = 51820;
constexpr std::uint16_t kMtu = 1420;
constexpr std::size_t kIpUdpHeaders = 28;
// A datagram carries its number and a checksum of the rest: 8 bytes at least, and at most
// what fills an IP packet of the MTU.
constexpr std::size_t kMinPayload = 8;
constexpr std::size_t kMaxPayload = kMtu - kIpUdpHeaders;
constexpr std::uint32_t kDatagrams = 30'000;  // each way
// Datagrams of one direction on their way at once. Enough to keep every stage of both relays
// busy, few enough that no queue on the way (socket buffers, the device's queue) overflows.
constexpr std::uint32_t kWindow = 128;
constexpr auto kTimeLimit = 180s;

// Every payload size from kMinPayload to kMaxPayload, each once per 1385 datagrams (7919 is
// prime to 1385), in an order that jumps between small and large.
std::size_t payload_size(std::uint32_t seq) {
    constexpr std::size_t kSizes = kMaxPayload - kMinPayload + 1;
    return kMinPayload + (std::uint64_t{seq} * 7919) % kSizes;
}

std::uint32_t fnv1a(const std::uint8_t* p, std::size_t n) {
    std::uint32_t h = 2166136261u;
    for (std::size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 16777619u;
    return h;
}

void put_be32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<std::uint8_t>(v);
}
std::uint32_t get_be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Datagram `seq` of a direction: its number, the checksum, then bytes that differ per number
// and per direction.
std::vector<std::uint8_t> datagram(std::uint32_t seq, std::uint32_t direction) {
    std::vector<std::uint8_t> d(payload_size(seq));
    put_be32(d.data(), seq);
    std::uint32_t x = seq * 2654435761u ^ direction ^ 0x9e3779b9u;
    for (std::size_t i = 8; i < d.size(); ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        d[i] = static_cast<std::uint8_t>(x);
    }
    put_be32(d.data() + 4, fnv1a(d.data() + 8, d.size() - 8));
    return d;
}

// The IP packets of all datagrams, and the transport messages that carry them: a 16-byte
// header, the packet padded to 16 bytes, a 16-byte tag.
std::uint64_t ip_bytes() {
    std::uint64_t n = 0;
    for (std::uint32_t seq = 0; seq < kDatagrams; ++seq) n += kIpUdpHeaders + payload_size(seq);
    return n;
}
std::uint64_t transport_bytes() {
    std::uint64_t n = 0;
    for (std::uint32_t seq = 0; seq < kDatagrams; ++seq)
        n += 32 + (kIpUdpHeaders + payload_size(seq) + 15) / 16 * 16;
    return n;
}

// What the receiving end of one direction saw.
struct Arrivals {
    std::atomic<std::uint32_t> count{0};  // every datagram, in order or not
    std::uint32_t in_order = 0;
    std::uint32_t late = 0;     // a number already passed: duplicated or overtaken
    std::uint32_t skipped = 0;  // numbers jumped over: lost or overtaken
    std::uint32_t damaged = 0;  // wrong size, checksum or content
    std::string first_fault;
};

struct Socket {
    int fd = -1;
    Socket() = default;
    Socket(Socket&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Socket& operator=(Socket&& other) noexcept {
        std::swap(fd, other.fd);
        return *this;
    }
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// A UDP socket on port 40000 of a tunnel address, in the namespace of the calling thread.
Socket open_socket(const std::string& ip) {
    Socket s;
    s.fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int fd = s.fd;
    if (fd < 0) return s;
    int big = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    timeval tick{0, 200'000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(40000);
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
        ::close(fd);
        s.fd = -1;
    }
    return s;
}

void send_all(int fd, const std::string& to_ip, std::uint32_t direction, const Arrivals& far,
              Clock::time_point deadline, std::atomic<std::uint32_t>& sent) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(40000);
    ::inet_pton(AF_INET, to_ip.c_str(), &to.sin_addr);
    for (std::uint32_t seq = 0; seq < kDatagrams; ++seq) {
        while (far.count.load() + kWindow <= seq) {
            if (Clock::now() > deadline) return;
            std::this_thread::sleep_for(20us);
        }
        auto d = datagram(seq, direction);
        if (::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(d.size()))
            return;
        sent.store(seq + 1);
    }
}

void receive_all(int fd, std::uint32_t direction, Arrivals& got, Clock::time_point deadline) {
    std::vector<std::uint8_t> buf(kMtu + 100);
    std::uint32_t next = 0;
    auto fault = [&](std::string what) {
        if (got.first_fault.empty()) got.first_fault = std::move(what);
    };
    while (got.count.load() < kDatagrams && Clock::now() < deadline) {
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) continue;  // the 200 ms tick: look at the deadline again
        const std::uint32_t seq = n >= 4 ? get_be32(buf.data()) : ~0u;
        const auto due = seq < kDatagrams ? datagram(seq, direction) : std::vector<std::uint8_t>{};
        if (due.empty() || !std::equal(buf.begin(), buf.begin() + n, due.begin(), due.end())) {
            ++got.damaged;
            fault("damaged datagram of " + std::to_string(n) + " bytes, number " +
                  std::to_string(seq));
        } else if (seq == next) {
            ++got.in_order;
            ++next;
        } else if (seq < next) {
            ++got.late;
            fault("datagram " + std::to_string(seq) + " after " + std::to_string(next - 1));
        } else {
            got.skipped += seq - next;
            fault("datagram " + std::to_string(seq) + " where " + std::to_string(next) +
                  " was due");
            next = seq + 1;
        }
        got.count.fetch_add(1);
    }
}

struct DeviceCounters {
    std::uint64_t tx_packets = 0, tx_bytes = 0, rx_packets = 0, rx_bytes = 0;
};

class PacketOrderSystem : public TunnelFixture {
  protected:
    // The kernel's counters of a device: tx is what the system gave the relay, rx what the
    // relay wrote.
    DeviceCounters device_counters(const std::string& ns, const std::string& dev) {
        std::vector<std::string> argv = {"cat"};
        for (const char* c : {"tx_packets", "tx_bytes", "rx_packets", "rx_bytes"})
            argv.push_back("/sys/class/net/" + dev + "/statistics/" + c);
        auto out = net_->check(ns, argv);
        EXPECT_TRUE(out) << out.error();
        DeviceCounters c;
        std::istringstream in(out ? *out : std::string());
        in >> c.tx_packets >> c.tx_bytes >> c.rx_packets >> c.rx_bytes;
        return c;
    }

    // IPv6 off in a namespace before its device exists, so that nothing but the test's
    // datagrams and the protocol's own messages ever crosses the tunnel (a new device would
    // otherwise send router solicitations and listener reports of its own).
    void ipv4_only(const std::string& ns) {
        for (const char* conf : {"all", "default"}) {
            auto r = net_->check(
                ns, {"sysctl", "-qw", std::string("net.ipv6.conf.") + conf + ".disable_ipv6=1"});
            ASSERT_TRUE(r) << r.error();
        }
    }
};

TEST_F(PacketOrderSystem, MixedSizesBothWaysArriveInOrderWholeOnceAndCounted) {
    auto responder_keys = testkit::generate_keypair();
    ASSERT_TRUE(responder_keys) << responder_keys.error();
    ipv4_only(net_->client());
    ipv4_only(net_->peer());
    enter_client();

    // The responder's device and socket, and the peer's end of the traffic, in the peer
    // namespace; the test thread returns to the client namespace afterwards.
    testkit::NetnsRunner peer_runner(*net_, net_->peer());
    std::optional<Responder> responder;
    Socket peer_socket;
    {
        auto in_peer = net_->enter(net_->peer());
        ASSERT_TRUE(in_peer) << in_peer.error();
        ResponderConfig config{responder_keys->private_key,
                               kListenPort,
                               client_keys_.public_key,
                               psk_,
                               {net_->client_tunnel_ip() + "/32"},
                               net_->peer_tunnel_ip() + "/24",
                               kMtu};
        auto started = Responder::start(rt_->executor(), config, {&peer_runner, root_, nullptr});
        ASSERT_TRUE(started) << started.error();
        responder.emplace(std::move(*started));
        peer_socket = open_socket(net_->peer_tunnel_ip());
    }

    // No persistent keep-alive: the only datagrams besides the test's are the handshake's and
    // the protocol's own keep-alives.
    TunnelConfig config{client_keys_.private_key,
                        responder_keys->public_key,
                        psk_,
                        net_->peer_ip() + ":" + std::to_string(kListenPort),
                        {net_->client_tunnel_ip() + "/32"},
                        {net_->peer_tunnel_ip() + "/32"},
                        std::nullopt,
                        kMtu,
                        std::nullopt};
    WireGuardConnection conn(config, environment());
    conn.cells.state->set(VpnState::connecting());
    auto up = run(connect(conn));
    ASSERT_TRUE(up) << up.error().text();
    ASSERT_TRUE(eventually([&] { return get_state(conn) == VpnState::connected(); }, 20s))
        << get_state(conn).debug();
    ASSERT_TRUE(eventually([&] { return responder->state() == VpnState::connected(); }, 20s))
        << responder->state().debug();
    Socket client_socket = open_socket(net_->client_tunnel_ip());
    ASSERT_GE(client_socket.fd, 0) << std::strerror(errno);
    ASSERT_GE(peer_socket.fd, 0);
    const int client_fd = client_socket.fd, peer_fd = peer_socket.fd;

    const std::string client_dev = tun_name(), peer_dev = responder->interface_name();
    const DeviceCounters client_before = device_counters(net_->client(), client_dev);
    const DeviceCounters peer_before = device_counters(net_->peer(), peer_dev);

    // Direction 1: client to peer; direction 2: peer to client.
    Arrivals at_peer, at_client;
    std::atomic<std::uint32_t> sent_up{0}, sent_down{0};
    const auto deadline = Clock::now() + kTimeLimit;
    {
        std::jthread receive_up(receive_all, peer_fd, 1u, std::ref(at_peer), deadline);
        std::jthread receive_down(receive_all, client_fd, 2u, std::ref(at_client), deadline);
        std::jthread send_up(send_all, client_fd, net_->peer_tunnel_ip(), 1u, std::cref(at_peer),
                             deadline, std::ref(sent_up));
        std::jthread send_down(send_all, peer_fd, net_->client_tunnel_ip(), 2u,
                               std::cref(at_client), deadline, std::ref(sent_down));
    }

    for (auto [name, sent, got] : {std::tuple{"client to peer", &sent_up, &at_peer},
                                   std::tuple{"peer to client", &sent_down, &at_client}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(sent->load(), kDatagrams);
        EXPECT_EQ(got->in_order, kDatagrams) << got->first_fault;
        EXPECT_EQ(got->late, 0u) << got->first_fault;
        EXPECT_EQ(got->skipped, 0u) << got->first_fault;
        EXPECT_EQ(got->damaged, 0u) << got->first_fault;
    }

    // The devices: every datagram handed to one relay and written by the other, once each.
    const DeviceCounters client_after = device_counters(net_->client(), client_dev);
    const DeviceCounters peer_after = device_counters(net_->peer(), peer_dev);
    for (auto [name, before, after] : {std::tuple{"client device", client_before, client_after},
                                       std::tuple{"peer device", peer_before, peer_after}}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(after.tx_packets - before.tx_packets, kDatagrams);
        EXPECT_EQ(after.rx_packets - before.rx_packets, kDatagrams);
        EXPECT_EQ(after.tx_bytes - before.tx_bytes, ip_bytes());
        EXPECT_EQ(after.rx_bytes - before.rx_bytes, ip_bytes());
    }

    // The relays: what one sent the other received, and it is the test's datagrams plus a few
    // keep-alives (the handshake's confirmation, and one after a last packet left unanswered).
    // Their statistics follow the engines' counters once a second.
    auto settled = [&] {
        auto c = conn.cells.stats->get();
        auto r = responder->stats();
        return c.tx_bytes == r.rx_bytes && r.tx_bytes == c.rx_bytes &&
               c.tx_bytes >= transport_bytes() && r.tx_bytes >= transport_bytes();
    };
    EXPECT_TRUE(eventually(settled, 20s));
    const auto client_stats = conn.cells.stats->get();
    const auto peer_stats = responder->stats();
    for (auto [name, s] :
         {std::tuple{"client relay", client_stats}, std::tuple{"responder relay", peer_stats}}) {
        SCOPED_TRACE(name);
        const std::uint64_t extra = s.tx_bytes - transport_bytes();
        EXPECT_EQ(extra % 32, 0u) << s.tx_bytes;
        EXPECT_LE(extra / 32, 4u) << s.tx_bytes;
        EXPECT_EQ(s.encap_failures, 0u);
        EXPECT_EQ(s.decap_failures, 0u);
    }
    EXPECT_EQ(client_stats.tx_bytes, peer_stats.rx_bytes);
    EXPECT_EQ(peer_stats.tx_bytes, client_stats.rx_bytes);

    responder->stop();
    ASSERT_TRUE(run(disconnect(conn)));
}

}  // namespace
}  // namespace qorb::daemon::tunnel

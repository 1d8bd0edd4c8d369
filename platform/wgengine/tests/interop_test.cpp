// Our engine against Debian's wireguard-go, for real: wireguard-go runs in a network namespace
// of the test's own, and the engine talks to it over a UDP socket on that namespace's
// loopback. The harness plays the tunnel side by hand: it sends ICMP echo requests built
// byte by byte and answers the echo requests that come out of the tunnel.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/wgengine/constants.hpp"
#include "platform/wgengine/engine.hpp"
#include "platform/wgengine/tests/icmp.hpp"
#include "platform/wgengine/tests/wireguard_go_peer.hpp"

namespace qorb::wgengine {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using K = Result::Kind;

constexpr Ipv4 kOurAddress{10, 66, 0, 2};
constexpr Ipv4 kPeerAddress{10, 66, 0, 1};

// Real time, shifted forward on demand so that the engine's long timers can be reached.
class ShiftedClock final : public Clock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now() + shift_; }
    std::chrono::system_clock::time_point wall() const override {
        return std::chrono::system_clock::now() +
               std::chrono::duration_cast<std::chrono::system_clock::duration>(shift_);
    }
    void shift(std::chrono::seconds by) { shift_ += by; }

  private:
    std::chrono::seconds shift_{0};
};

// The relay loop in miniature: datagrams in, timers every 100 ms, everything bounded.
class Harness {
  public:
    Harness(Engine& engine, int sock) : engine_(engine), sock_(sock) {
        peer_.sin_family = AF_INET;
        peer_.sin_port = htons(WireGuardGoPeer::kPeerPort);
        peer_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }

    void send(const Result& r) {
        if (r.kind != K::WriteToNetwork) return;
        sendto(sock_, r.packet.data(), r.packet.size(), 0,
               reinterpret_cast<const sockaddr*>(&peer_), sizeof peer_);
    }

    void send_echo_request(std::uint16_t seq) {
        const std::uint8_t payload[] = {'q', 'o', 'r', 'b', 0, 1, 2, 3};
        auto packet = icmp_echo(kOurAddress, kPeerAddress, 8, 0x7172, seq, payload);
        send(engine_.encapsulate(packet, out_));
    }

    bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        auto next_tick = std::chrono::steady_clock::now();
        while (!done()) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) return false;
            if (now >= next_tick) {
                Result r = engine_.update_timers(out_);
                if (r.kind == K::Err) timer_errors.push_back(r.error);
                send(r);
                next_tick = now + 100ms;
            }
            pollfd pfd{sock_, POLLIN, 0};
            if (poll(&pfd, 1, 10) > 0) receive_one();
        }
        return true;
    }

    std::vector<Echo> echo_replies;
    std::vector<ErrorKind> timer_errors;
    int datagrams_of_type[5] = {};
    int echo_requests_answered = 0;

  private:
    void receive_one() {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            recvfrom(sock_, in_.data(), in_.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) return;
        if (in_[0] >= 1 && in_[0] <= 4) ++datagrams_of_type[in_[0]];
        const std::uint8_t* ip = reinterpret_cast<const std::uint8_t*>(&from.sin_addr.s_addr);
        Result r = engine_.decapsulate({ip, 4}, {in_.data(), static_cast<std::size_t>(n)}, out_);
        if (r.kind == K::WriteToNetwork) return send(r);
        if (r.kind != K::WriteToTunnelV4) return;
        auto echo = parse_echo(r.packet);
        if (!echo) return;
        if (echo->type == 0) {
            echo_replies.push_back(*echo);
        } else if (echo->dst == kOurAddress) {
            auto reply = icmp_echo(kOurAddress, echo->src, 0, echo->id, echo->seq, echo->payload);
            send(engine_.encapsulate(reply, out_));
            ++echo_requests_answered;
        }
    }

    Engine& engine_;
    int sock_;
    sockaddr_in peer_{};
    std::array<std::uint8_t, 2048> in_{};
    std::array<std::uint8_t, 2048> out_{};
};

class WireGuardGoInterop : public ::testing::Test {
  protected:
    void SetUp() override {
        if (auto why = missing_requirement()) {
            if (const char* ci = std::getenv("CI"); ci && std::string_view(ci) == "true")
                FAIL() << "system test cannot run: " << *why;
            GTEST_SKIP() << *why;
        }
        std::string error;
        ASSERT_TRUE(peer_.make_namespace(error)) << error;
        sock_ = peer_.open_socket_inside();
        ASSERT_GE(sock_, 0);
    }
    void TearDown() override {
        if (sock_ >= 0) close(sock_);
    }

    unsigned short our_port() const {
        sockaddr_in a{};
        socklen_t len = sizeof a;
        getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }

    // Starts wireguard-go for a fresh engine of ours and returns the engine.
    std::unique_ptr<Engine> start(bool peer_knows_our_port) {
        const Key preshared = random_private_key();
        std::string error;
        EXPECT_TRUE(peer_.start(public_key_of(private_), preshared,
                                peer_knows_our_port ? our_port() : 0, error))
            << error;
        auto engine = Engine::create({private_, peer_.public_key(), preshared, {}, 0}, clock_);
        EXPECT_TRUE(engine.has_value()) << engine.error();
        return std::move(*engine);
    }

    bool ping_from_our_side(Harness& h, std::uint16_t seq) {
        h.send_echo_request(seq);
        return h.run_until(
            [&] {
                for (const auto& e : h.echo_replies)
                    if (e.seq == seq && e.src == kPeerAddress) return true;
                return false;
            },
            10s);
    }

    WireGuardGoPeer peer_;
    ShiftedClock clock_;
    Key private_ = random_private_key();
    int sock_ = -1;
};

TEST_F(WireGuardGoInterop, InitiatorEchoRequestIsAnswered) {
    auto engine = start(false);
    Harness h(*engine, sock_);
    // The first packet only starts the handshake; it is not queued.
    h.send_echo_request(1);
    ASSERT_TRUE(
        h.run_until([&] { return engine->stats().time_since_last_handshake.has_value(); }, 10s));
    EXPECT_EQ(h.datagrams_of_type[2], 1);
    ASSERT_TRUE(ping_from_our_side(h, 2));
    EXPECT_GT(engine->stats().tx_bytes, 0u);
    EXPECT_GT(engine->stats().rx_bytes, 0u);
    EXPECT_TRUE(h.timer_errors.empty());
}

TEST_F(WireGuardGoInterop, ResponderAnswersThePeersPing) {
    auto engine = start(true);
    Harness h(*engine, sock_);
    const pid_t ping = peer_.start_inside({"ping", "-q", "-c", "1", "-W", "10", "10.66.0.2"});
    ASSERT_GT(ping, 0);
    std::optional<int> status;
    h.run_until([&] { return (status = wait_program(ping, 0)).has_value(); }, 15s);
    if (!status) stop_program(ping);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(h.datagrams_of_type[1], 1);  // wireguard-go initiated
    EXPECT_EQ(h.echo_requests_answered, 1);
    // Confirmed by the peer's data, our session now sends too.
    EXPECT_TRUE(ping_from_our_side(h, 9));
}

TEST_F(WireGuardGoInterop, InitiatorRekeysAfterRekeyTime) {
    auto engine = start(false);
    Harness h(*engine, sock_);
    h.send_echo_request(1);
    ASSERT_TRUE(
        h.run_until([&] { return engine->stats().time_since_last_handshake.has_value(); }, 10s));
    ASSERT_TRUE(ping_from_our_side(h, 2));

    // wireguard-go refuses initiations less than 20 ms after the last one (flood guard);
    // only our clock jumps, so let real time pass first.
    h.run_until([] { return false; }, 100ms);
    clock_.shift(kRekeyAfterTime + 1s);
    EXPECT_GE(*engine->stats().time_since_last_handshake, kRekeyAfterTime);
    // Still sent on the old keys; the next timer tick asks wireguard-go for new ones.
    ASSERT_TRUE(ping_from_our_side(h, 3));
    ASSERT_TRUE(h.run_until([&] { return h.datagrams_of_type[2] == 2; }, 10s));
    // A handshake of now, not the one the clock jump made old.
    EXPECT_LT(*engine->stats().time_since_last_handshake, kRekeyAfterTime);
    ASSERT_TRUE(ping_from_our_side(h, 4));
    EXPECT_TRUE(h.timer_errors.empty());
}

TEST_F(WireGuardGoInterop, CookieReplyUnderLoadIsHonoured) {
    auto engine = start(false);
    Harness h(*engine, sock_);
    std::array<std::uint8_t, 2048> buf{};
    Result init = engine->format_handshake_initiation(buf, false);
    ASSERT_EQ(init.kind, K::WriteToNetwork);
    // A stream of copies fills wireguard-go's handshake queue; past an eighth of it the peer
    // is under load and answers what lacks mac2 with cookie replies. Paced in small bursts so
    // that the socket buffers do not drop the copies before they reach the queue. On a busy
    // machine a burst can trickle in slower than the peer drains it: then another burst.
    bool cookie = false;
    for (int burst = 0; burst < 5 && !cookie; ++burst) {
        for (int i = 0; i < 3000; ++i) {
            h.send(init);
            if (i % 8 == 7) std::this_thread::sleep_for(20us);
        }
        cookie = h.run_until([&] { return h.datagrams_of_type[3] > 0; }, 3s);
    }
    ASSERT_TRUE(cookie) << "wireguard-go sent no cookie reply";
    // Drain the rest of the burst's answers.
    h.run_until([] { return false; }, 300ms);

    // Still under load (it lasts a second), only an initiation with mac2 gets an answer.
    const int responses = h.datagrams_of_type[2];
    const int cookies = h.datagrams_of_type[3];
    h.send(engine->format_handshake_initiation(buf, true));
    ASSERT_TRUE(h.run_until([&] { return h.datagrams_of_type[2] > responses; }, 10s));
    EXPECT_EQ(h.datagrams_of_type[3], cookies);
    ASSERT_TRUE(ping_from_our_side(h, 5));
}

}  // namespace
}  // namespace qorb::wgengine

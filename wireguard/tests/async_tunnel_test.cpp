/*
 * Tests AsyncTunnel against the fake engine and a real loopback UDP peer socket, once for IPv4 and
 * once for IPv6. Each tunnel coroutine is driven by run, which spawns it on the single io_context
 * and runs the loop for at most five seconds. The peer side uses plain socket calls, and
 * peer_receive polls for a datagram and records its sender. Engine answers are pushed onto
 * control_ before the call that consumes them, and control_->calls checks how often the engine was
 * reached. A last test checks the text of each TunnelError kind.
 */
#include "wireguard/async_tunnel.hpp"

#include <gtest/gtest.h>

#include <future>

#include "wireguard/testing/fake_engine.hpp"

namespace qorb::wireguard {
namespace {

using testing::FakeEngineControl;
using testing::FakeStep;
using wgengine::ErrorKind;
using Bytes = std::vector<std::uint8_t>;
using udp = asio::ip::udp;

// One io_context on the test thread; each step runs one coroutine to completion.
class AsyncTunnelTest : public ::testing::TestWithParam<const char*> {
  protected:
    // The tunnel is opened toward the peer's ephemeral port; tunnel_ is optional because an
    // AsyncTunnel only comes from open.
    void SetUp() override {
        auto loopback = asio::ip::make_address(GetParam());
        peer_.open(loopback.is_v4() ? udp::v4() : udp::v6());
        peer_.bind(udp::endpoint(loopback, 0));
        auto t = AsyncTunnel::open(io_.get_executor(), testing::make_fake_engine(control_),
                                   peer_.local_endpoint());
        ASSERT_TRUE(t.has_value()) << t.error().text();
        tunnel_.emplace(std::move(*t));
    }

    // restart is needed because the previous run_for left the io_context stopped.
    template <class T>
    T run(asio::awaitable<T> op) {
        auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
        io_.restart();
        io_.run_for(std::chrono::seconds(5));
        return f.get();
    }

    // What the peer received, or nothing within a short wait.
    std::optional<Bytes> peer_receive() {
        // Polls 200 times with 5 ms sleeps, about one second in all, and stores the sender in
        // from_.
        peer_.non_blocking(true);
        Bytes buf(4096);
        for (int i = 0; i < 200; ++i) {
            asio::error_code ec;
            std::size_t n = peer_.receive_from(asio::buffer(buf), from_, 0, ec);
            if (!ec) return Bytes(buf.begin(), buf.begin() + n);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return std::nullopt;
    }

    void peer_send(const Bytes& b) { peer_.send_to(asio::buffer(b), tunnel_->local_endpoint()); }

    asio::io_context io_;
    udp::socket peer_{io_};
    udp::endpoint from_;
    // Shared with the engine built in SetUp, so the pushes made by a test script that engine.
    std::shared_ptr<FakeEngineControl> control_ = std::make_shared<FakeEngineControl>();
    std::optional<AsyncTunnel> tunnel_;
};

// Both families: an IPv6 peer must be reached from a socket of its own family.
INSTANTIATE_TEST_SUITE_P(Family, AsyncTunnelTest, ::testing::Values("127.0.0.1", "::1"));

TEST_P(AsyncTunnelTest, InitialHandshakeReachesThePeerFromASocketOfItsFamily) {
    auto r = run(tunnel_->send_initial_handshake());
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(peer_receive(), testing::kFakeInitiation);
    // The same port shows that the handshake left from the tunnel's own socket.
    EXPECT_EQ(from_.port(), tunnel_->local_endpoint().port());
}

// A Done initiation makes the tunnel run one timer update and send its output; an Err initiation
// comes back as a WireGuard error.
TEST_P(AsyncTunnelTest, InitialHandshakeFallsBackToOneTimerUpdate) {
    control_->push(FakeEngineControl::Initiation, FakeStep::done());
    control_->push(FakeEngineControl::Timers, FakeStep::network({9, 9}));
    ASSERT_TRUE(run(tunnel_->send_initial_handshake()).has_value());
    EXPECT_EQ(peer_receive(), (Bytes{9, 9}));
    EXPECT_EQ(control_->calls(FakeEngineControl::Timers), 1u);

    control_->push(FakeEngineControl::Initiation, FakeStep::err(ErrorKind::LockFailed));
    auto r = run(tunnel_->send_initial_handshake());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "WireGuard protocol error: LockFailed");
}

TEST_P(AsyncTunnelTest, SendPacketEncryptsToThePeerOrReportsTheEngineKind) {
    Bytes packet{0x45, 1, 2, 3};
    ASSERT_TRUE(tunnel_->queue_packet(packet).has_value());
    // flush returns the list of send failures, so an empty list means everything went out.
    ASSERT_TRUE(run(tunnel_->flush()).empty());
    EXPECT_EQ(peer_receive(), packet);

    control_->push(FakeEngineControl::Encapsulate, FakeStep::err(ErrorKind::NoCurrentSession));
    auto r = tunnel_->queue_packet(packet);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), TunnelError::wireguard(ErrorKind::NoCurrentSession));
}

// Script: the first packet becomes {0x45, 1}, the second fails, and the third gives Done. The loop
// then adds packets 2 to SEND_BATCH, so 1 + (SEND_BATCH − 1) packets fill the batch.
TEST_P(AsyncTunnelTest, QueuedPacketsGoOutInOrderOnFlush) {
    control_->push(FakeEngineControl::Encapsulate, FakeStep::network({0x45, 1}));
    control_->push(FakeEngineControl::Encapsulate, FakeStep::err(ErrorKind::NoCurrentSession));
    control_->push(FakeEngineControl::Encapsulate, FakeStep::done());
    ASSERT_TRUE(tunnel_->queue_packet(Bytes{0x45, 0}).has_value());
    // An engine failure comes back at once and queues nothing; so does a packet with no output.
    EXPECT_EQ(tunnel_->queue_packet(Bytes{0x45, 0}).error(),
              TunnelError::wireguard(ErrorKind::NoCurrentSession));
    ASSERT_TRUE(tunnel_->queue_packet(Bytes{0x45, 0}).has_value());
    for (std::uint8_t i = 2; i < AsyncTunnel::SEND_BATCH + 1; ++i)
        ASSERT_TRUE(tunnel_->queue_packet(Bytes{0x45, i}).has_value());
    EXPECT_TRUE(tunnel_->send_batch_full());
    EXPECT_EQ(peer_receive(), std::nullopt) << "nothing goes out before the flush";

    EXPECT_TRUE(run(tunnel_->flush()).empty());
    EXPECT_FALSE(tunnel_->send_batch_full());
    // The first packet comes from the script and the rest pass through the null cipher unchanged,
    // so the peer sees {0x45, 1} through {0x45, SEND_BATCH} in order.
    for (std::uint8_t i = 1; i < AsyncTunnel::SEND_BATCH + 1; ++i)
        EXPECT_EQ(peer_receive(), (Bytes{0x45, i}));
    EXPECT_TRUE(run(tunnel_->flush()).empty()) << "an empty batch sends nothing";
    EXPECT_EQ(peer_receive(), std::nullopt);
}

// Three queued datagrams all refused give three Io failures, one per datagram and not one for the
// whole flush.
TEST_P(AsyncTunnelTest, EveryDatagramTheSocketRefusesIsOneIoFailure) {
    // Port 0 cannot be sent to.
    auto t = AsyncTunnel::open(io_.get_executor(), testing::make_fake_engine(control_),
                               udp::endpoint(asio::ip::make_address(GetParam()), 0));
    ASSERT_TRUE(t.has_value());
    for (std::uint8_t i = 0; i < 3; ++i) ASSERT_TRUE(t->queue_packet(Bytes{0x45, i}).has_value());
    auto failures = run(t->flush());
    ASSERT_EQ(failures.size(), 3u);
    for (const auto& f : failures) EXPECT_EQ(f.kind, TunnelError::Kind::Io) << f.text();
}

TEST_P(AsyncTunnelTest, DatagramsQueuedTogetherAreReceivedInOrder) {
    // Everything is sent before the first receive, so more datagrams wait than one batch read
    // takes; order must hold across that batch boundary, with one packet per receive call.
    for (std::uint8_t i = 0; i < AsyncTunnel::RECEIVE_BATCH + 3; ++i) peer_send({0x45, i});
    for (std::uint8_t i = 0; i < AsyncTunnel::RECEIVE_BATCH + 3; ++i) {
        auto data = run(tunnel_->receive());
        ASSERT_TRUE(data.has_value() && data->has_value()) << int(i);
        EXPECT_EQ(Bytes((*data)->begin(), (*data)->end()), (Bytes{0x45, i}));
    }
}

// 0x45 has version nibble 4, so the default decapsulate hands it to the device unchanged.
TEST_P(AsyncTunnelTest, ReceiveGivesDevicePacketsAndAnswersControlMessages) {
    // A data packet comes back for the device.
    peer_send({0x45, 7, 7});
    auto data = run(tunnel_->receive());
    ASSERT_TRUE(data.has_value());
    ASSERT_TRUE(data->has_value());
    EXPECT_EQ(Bytes((*data)->begin(), (*data)->end()), (Bytes{0x45, 7, 7}));

    // A handshake response is answered to the peer and gives no packet.
    control_->push(FakeEngineControl::Decapsulate, FakeStep::network({2, 2}));
    peer_send({2});
    // The scripted network answer goes back to the peer, and receive gives an empty optional
    // instead of a packet.
    auto answered = run(tunnel_->receive());
    ASSERT_TRUE(answered.has_value());
    EXPECT_FALSE(answered->has_value());
    EXPECT_EQ(peer_receive(), (Bytes{2, 2}));

    control_->push(FakeEngineControl::Decapsulate, FakeStep::err(ErrorKind::InvalidMac));
    peer_send({3});
    auto bad = run(tunnel_->receive());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "WireGuard protocol error: InvalidMac");
}

// update_timers reports whether anything was sent, false when the engine answers Done; an engine
// Err comes back with the connection-expired text.
TEST_P(AsyncTunnelTest, TimerUpdateReportsSentPacketsAndTurnsEngineFailuresIntoExpiry) {
    EXPECT_EQ(run(tunnel_->update_timers()), false);
    control_->push(FakeEngineControl::Timers, FakeStep::network({4}));
    EXPECT_EQ(run(tunnel_->update_timers()), true);
    EXPECT_EQ(peer_receive(), (Bytes{4}));
    control_->push(FakeEngineControl::Timers, FakeStep::err(ErrorKind::ConnectionExpired));
    auto r = run(tunnel_->update_timers());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Connection expired - no keepalive response");
}

// cancel is posted so that it runs only after the spawned receive has started waiting on the
// socket.
TEST_P(AsyncTunnelTest, CancelledReceiveIsAUdpError) {
    auto f = asio::co_spawn(io_, tunnel_->receive(), asio::use_future);
    asio::post(io_, [this] { tunnel_->cancel(); });
    io_.run_for(std::chrono::seconds(5));
    auto r = f.get();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, TunnelError::Kind::Udp);
    EXPECT_TRUE(
        r.error().text().starts_with("UDP socket error: Failed to receive from UDP socket: "))
        << r.error().text();
}

// A listening tunnel has no peer until the engine accepts a datagram, so until then the handshake
// and flush neither call the engine nor send anything.
TEST_P(AsyncTunnelTest, ListeningTunnelAnswersWhoeverTheEngineAcceptedLast) {
    auto any = asio::ip::make_address(GetParam());
    auto t = AsyncTunnel::listen(io_.get_executor(), testing::make_fake_engine(control_),
                                 udp::endpoint(any, 0));
    ASSERT_TRUE(t.has_value()) << t.error().text();
    auto to_tunnel = [&](udp::socket& from, const Bytes& b) {
        from.send_to(asio::buffer(b), t->local_endpoint());
    };

    // Nobody has called: nothing reaches the engine, nothing is sent.
    EXPECT_FALSE(t->has_endpoint());
    ASSERT_TRUE(run(t->send_initial_handshake()).has_value());
    ASSERT_TRUE(t->queue_packet(Bytes{0x45, 1}).has_value());
    EXPECT_TRUE(run(t->flush()).empty());
    EXPECT_EQ(control_->calls(FakeEngineControl::Initiation), 0u);
    EXPECT_EQ(control_->calls(FakeEngineControl::Encapsulate), 0u);

    // A datagram the engine refuses teaches nothing.
    control_->push(FakeEngineControl::Decapsulate, FakeStep::err(ErrorKind::InvalidMac));
    to_tunnel(peer_, {1});
    // The refused datagram comes back as an error from receive and leaves the endpoint unset.
    EXPECT_FALSE(run(t->receive()).has_value());
    EXPECT_FALSE(t->has_endpoint());

    // An accepted one is answered to its sender, and later packets follow.
    control_->push(FakeEngineControl::Decapsulate, FakeStep::network({2, 2}));
    to_tunnel(peer_, {1});
    ASSERT_TRUE(run(t->receive()).has_value());
    EXPECT_EQ(peer_receive(), (Bytes{2, 2}));
    EXPECT_EQ(t->endpoint(), peer_.local_endpoint());
    ASSERT_TRUE(t->queue_packet(Bytes{0x45, 2}).has_value());
    EXPECT_TRUE(run(t->flush()).empty());
    EXPECT_EQ(peer_receive(), (Bytes{0x45, 2}));

    // The peer moved: the next accepted datagram comes from elsewhere.
    udp::socket moved(io_, udp::endpoint(any, 0));
    // With no script, 0x45 is accepted by default decapsulate, so the endpoint follows the new
    // sender.
    to_tunnel(moved, {0x45, 3});
    ASSERT_TRUE(run(t->receive()).has_value());
    EXPECT_EQ(t->endpoint(), moved.local_endpoint());
}

// Each TunnelError factory paired with the exact sentence its text() must give.
TEST(TunnelErrorText, EveryKindHasItsSentence) {
    struct Case {
        TunnelError error;
        const char* text;
    } cases[] = {
        {TunnelError::base64("bad"), "Failed to decode base64 key: bad"},
        {TunnelError::invalid_key_length(), "Invalid key length (expected 32 bytes)"},
        {TunnelError::tunnel_creation(), "Failed to create tunnel"},
        {TunnelError::io("Network is unreachable"), "IO error: Network is unreachable"},
        {TunnelError::udp("x"), "UDP socket error: x"},
        {TunnelError::wireguard(ErrorKind::UnderLoad), "WireGuard protocol error: UnderLoad"},
        {TunnelError::connection_expired(), "Connection expired - no keepalive response"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

}  // namespace
}  // namespace qorb::wireguard

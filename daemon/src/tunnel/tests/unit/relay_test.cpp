#include "daemon/src/tunnel/relay.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "common/log_limit.hpp"
#include "common/testing/log_capture.hpp"
#include "daemon/src/tunnel/relay_failures.hpp"
#include "platform/process/testing/recording_runner.hpp"
#include "platform/wgengine/constants.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"
#include "wireguard/testing/fake_engine.hpp"
#include "wireguard/testing/manual_clock.hpp"

namespace qorb::daemon::tunnel {
namespace {

using namespace std::chrono_literals;
using log::Level;
using log::LogLimit;
using log::testing::LogCapture;
using qorb::wireguard::AsyncTunnel;
using qorb::wireguard::TunnelError;
using qorb::wireguard::testing::FakeEngineControl;
using qorb::wireguard::testing::FakeStep;
using qorb::wireguard::testing::ManualClock;
using transport::VpnState;
using wgengine::ErrorKind;
using Bytes = std::vector<std::uint8_t>;
using Op = FakeEngineControl::Op;
using Effect = FailureVerdict::Effect;

const Bytes kIpPacket = {0x45, 0, 0, 20, 1, 2, 3, 4};

// How long a step may take on a loaded machine before the test gives up; nothing here
// measures speed.
constexpr auto kPatience = 10s;
constexpr int kPatienceMs = 10'000;

template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = kPatience) {
    return runtime::testing::eventually(done, limit);
}

// ---- The failure tables on their own -------------------------------------------------------

TEST(RelayFailures, SendPathTable) {
    struct Case {
        TunnelError error;
        std::vector<LogLine> lines;
        Effect effect;
        bool rate_limited;
    } cases[] = {
        {TunnelError::wireguard(ErrorKind::InvalidMac),
         {{Level::Error, "🔴 FATAL: Authentication failure - InvalidMac"},
          {Level::Error, "This usually means wrong private/public key pair"}},
         Effect::Count,
         true},
        {TunnelError::wireguard(ErrorKind::WrongKey),
         {{Level::Error, "🔴 FATAL: Authentication failure - WrongKey"},
          {Level::Error, "This usually means wrong private/public key pair"}},
         Effect::Count,
         true},
        {TunnelError::wireguard(ErrorKind::InvalidAeadTag),
         {{Level::Error, "🔴 FATAL: Authentication failure - InvalidAeadTag"},
          {Level::Error, "This usually means wrong private/public key pair"}},
         Effect::Count,
         true},
        {TunnelError::wireguard(ErrorKind::WrongIndex),
         {{Level::Info, "🔄 Session index mismatch - rekey in progress"}},
         Effect::None,
         false},
        {TunnelError::wireguard(ErrorKind::NoCurrentSession),
         {{Level::Info, "📡 No session - handshake needed, will retry"}},
         Effect::ToHandshaking,
         false},
        {TunnelError::wireguard(ErrorKind::WrongTai64nTimestamp),
         {{Level::Warn, "⚠️ Clock skew detected - packet timestamp out of range"},
          {Level::Warn, "Check system time or NTP configuration"}},
         Effect::Count,
         false},
        {TunnelError::wireguard(ErrorKind::UnderLoad),
         {{Level::Warn, "⏸️ Rate limited by peer"}},
         Effect::Pause,
         false},
        {TunnelError::wireguard(ErrorKind::DuplicateCounter),
         {{Level::Debug, "🛡️ Replay protection triggered: DuplicateCounter"}},
         Effect::None,
         false},
        {TunnelError::wireguard(ErrorKind::InvalidCounter),
         {{Level::Debug, "🛡️ Replay protection triggered: InvalidCounter"}},
         Effect::None,
         false},
        {TunnelError::wireguard(ErrorKind::LockFailed),
         {{Level::Error, "❌ Encapsulation error: LockFailed"}},
         Effect::Count,
         false},
        {TunnelError::io("Network is unreachable"),
         {{Level::Error, "Encapsulation error: IO error: Network is unreachable"}},
         Effect::Count,
         false},
    };
    for (const auto& c : cases) {
        auto v = classify_send_failure(c.error);
        EXPECT_EQ(v.lines, c.lines) << c.error.text();
        EXPECT_EQ(v.effect, c.effect) << c.error.text();
        EXPECT_EQ(v.error_text, "") << c.error.text();
        EXPECT_EQ(v.rate_limited, c.rate_limited) << c.error.text();
    }
}

// Only a failure of the socket itself ends the connection; every row about one datagram is
// rate-limited, since anyone who reaches the socket can cause it.
TEST(RelayFailures, ReceivePathTable) {
    struct Case {
        TunnelError error;
        std::vector<LogLine> lines;
        Effect effect;
        std::string error_text;
    } cases[] = {
        {TunnelError::udp("Failed to receive from UDP socket: boom"),
         {{Level::Error, "UDP socket read failed: Failed to receive from UDP socket: boom"}},
         Effect::Fatal,
         "UDP socket read failed: Failed to receive from UDP socket: boom"},
        {TunnelError::connection_expired(),
         {{Level::Error, "Connection expired - no keepalive response"}},
         Effect::Fatal,
         "Connection expired - no keepalive response"},
        {TunnelError::wireguard(ErrorKind::InvalidMac),
         {{Level::Error, "🔴 Decryption failed: InvalidMac"}},
         Effect::Count,
         ""},
        {TunnelError::wireguard(ErrorKind::InvalidAeadTag),
         {{Level::Error, "🔴 Decryption failed: InvalidAeadTag"}},
         Effect::Count,
         ""},
        {TunnelError::wireguard(ErrorKind::WrongTai64nTimestamp),
         {{Level::Warn, "⚠️ Clock skew on received packet"}},
         Effect::Count,
         ""},
        {TunnelError::wireguard(ErrorKind::IncorrectPacketLength),
         {{Level::Debug,
           "📦 Invalid packet format: IncorrectPacketLength - likely network corruption"}},
         Effect::None,
         ""},
        {TunnelError::wireguard(ErrorKind::InvalidPacket),
         {{Level::Debug, "📦 Invalid packet format: InvalidPacket - likely network corruption"}},
         Effect::None,
         ""},
        {TunnelError::wireguard(ErrorKind::DuplicateCounter),
         {{Level::Debug, "🛡️ Replay protection: DuplicateCounter"}},
         Effect::None,
         ""},
        {TunnelError::wireguard(ErrorKind::WrongKey),
         {{Level::Error, "❌ Decapsulation error: WrongKey"}},
         Effect::Count,
         ""},
        {TunnelError::wireguard(ErrorKind::WrongIndex),
         {{Level::Error, "❌ Decapsulation error: WrongIndex"}},
         Effect::Count,
         ""},
        {TunnelError::io("x"),
         {{Level::Error, "Decapsulation error: IO error: x"}},
         Effect::Count,
         ""},
    };
    for (const auto& c : cases) {
        auto v = classify_receive_failure(c.error);
        EXPECT_EQ(v.lines, c.lines) << c.error.text();
        EXPECT_EQ(v.effect, c.effect) << c.error.text();
        EXPECT_EQ(v.error_text, c.error_text) << c.error.text();
        EXPECT_EQ(v.rate_limited, c.effect != Effect::Fatal) << c.error.text();
    }
}

// ---- The loop, driven through a fake engine, a socket-pair device and a loopback peer -------

class RelayTest : public ::testing::Test {
  public:  // the case tables below reach into the fixture
    void SetUp() override {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        device_fd_ = fds[0];
        test_fd_ = fds[1];
        peer_.open(asio::ip::udp::v4());
        peer_.bind({asio::ip::make_address("127.0.0.1"), 0});
        root_ =
            std::filesystem::temp_directory_path() / ("relay_test." + std::to_string(::getpid()));
        std::filesystem::create_directories(root_);
    }

    void TearDown() override {
        if (task_.valid()) {
            cells_.state->set(VpnState::disconnected());
            task_.wait_for(10s);
        }
        if (test_fd_ >= 0) ::close(test_fd_);
        test_fd_ = -1;
        peer_.close();
        std::filesystem::remove_all(root_);
    }

    // With the fake engine unless the test brings a real one.
    void start(VpnState state = VpnState::handshaking(),
               std::unique_ptr<wgengine::Engine> engine = nullptr) {
        const bool fake = !engine;
        if (fake) engine = qorb::wireguard::testing::make_fake_engine(engine_);
        cells_.state->set(state);
        auto tunnel = AsyncTunnel::open(rt_.executor(), std::move(engine), peer_.local_endpoint());
        ASSERT_TRUE(tunnel.has_value());
        tunnel_port_ = tunnel->local_endpoint().port();
        RelayParts parts{TunDevice::adopt(rt_.executor(), device_fd_, "utun7"),
                         std::move(*tunnel),
                         "127.0.0.1:" + std::to_string(peer_.local_endpoint().port()),
                         {"10.66.0.0/16"},
                         "utun7",
                         cells_,
                         TunnelEnvironment{&runner_, root_, &clock_}};
        task_ = asio::co_spawn(asio::make_strand(rt_.executor()), run_relay_task(std::move(parts)),
                               asio::use_future);
        // The initial handshake initiation comes first.
        auto first = peer_receive();
        ASSERT_TRUE(first);
        if (fake) {
            ASSERT_EQ(*first, qorb::wireguard::testing::kFakeInitiation);
        }
        initiation_ = *first;
    }

    bool finished(std::chrono::milliseconds within = kPatience) {
        return task_.wait_for(within) == std::future_status::ready;
    }

    void device_send(const Bytes& b) {
        ASSERT_EQ(::send(test_fd_, b.data(), b.size(), 0), ssize_t(b.size()));
    }

    std::optional<Bytes> device_receive(int timeout_ms = kPatienceMs) {
        pollfd p{test_fd_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        Bytes buf(4096);
        auto n = ::recv(test_fd_, buf.data(), buf.size(), 0);
        if (n < 0) return std::nullopt;
        buf.resize(static_cast<std::size_t>(n));
        return buf;
    }

    void peer_send(const Bytes& b) {
        peer_.send_to(asio::buffer(b), {asio::ip::make_address("127.0.0.1"), tunnel_port_});
    }

    std::optional<Bytes> peer_receive(int timeout_ms = kPatienceMs) {
        pollfd p{peer_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        Bytes buf(4096);
        auto n = peer_.receive(asio::buffer(buf));
        buf.resize(n);
        return buf;
    }

    VpnState state() const { return cells_.state->get(); }

    // The relay's engine and a peer's, on the test's clock, that know each other's keys.
    struct RealEngines {
        std::unique_ptr<wgengine::Engine> client, peer;
        std::array<std::uint8_t, qorb::wireguard::PACKET_BUFFER_SIZE> out{};
        static constexpr std::array<std::uint8_t, 4> kFrom{127, 0, 0, 1};

        // The peer's answer to a datagram of the relay's (empty when it has none to send).
        Bytes answer(const Bytes& datagram) {
            auto r = peer->decapsulate(kFrom, datagram, out);
            if (r.kind != wgengine::Result::Kind::WriteToNetwork) return {};
            return Bytes(r.packet.begin(), r.packet.end());
        }
        // An IP packet sealed by the peer for the relay.
        Bytes seal(const Bytes& packet) {
            auto r = peer->encapsulate(packet, out);
            return Bytes(r.packet.begin(), r.packet.end());
        }
    };
    RealEngines real_engines(std::optional<std::uint16_t> client_keepalive = std::nullopt) {
        EXPECT_GE(sodium_init(), 0);
        wgengine::Key ours{}, theirs{}, psk{};
        for (auto* k : {&ours, &theirs, &psk}) randombytes_buf(k->data(), k->size());
        auto public_of = [](const wgengine::Key& k) {
            wgengine::Key p{};
            crypto_scalarmult_base(p.data(), k.data());
            return p;
        };
        auto client =
            wgengine::Engine::create({ours, public_of(theirs), psk, client_keepalive, 0}, clock_);
        auto peer =
            wgengine::Engine::create({theirs, public_of(ours), psk, std::nullopt, 7}, clock_);
        EXPECT_TRUE(client && peer);
        RealEngines e;
        if (client && peer) {
            e.client = std::move(*client);
            e.peer = std::move(*peer);
        }
        return e;
    }

    LogCapture logs_;
    ManualClock clock_;
    process::testing::RecordingRunner runner_;
    std::filesystem::path root_;
    runtime::Runtime rt_{4};
    std::shared_ptr<FakeEngineControl> engine_ = std::make_shared<FakeEngineControl>();
    ConnectionCells cells_ = ConnectionCells::fresh(clock_.now());
    int device_fd_ = -1;
    int test_fd_ = -1;
    asio::io_context peer_io_;
    asio::ip::udp::socket peer_{peer_io_};
    std::uint16_t tunnel_port_ = 0;
    Bytes initiation_;  // the relay's first datagram
    std::future<void> task_;
};

TEST_F(RelayTest, CarriesPacketsBothWaysAndConnectsOnTheFirstControlMessage) {
    start();
    device_send(kIpPacket);
    EXPECT_EQ(peer_receive(), kIpPacket);

    // A data packet while Handshaking reaches the device but does not complete the handshake.
    peer_send(kIpPacket);
    EXPECT_EQ(device_receive(), kIpPacket);
    EXPECT_EQ(state(), VpnState::handshaking());

    // A control message that leaves the engine without a session (a cookie reply) does not
    // either; the data packet after it shows that it was handled.
    peer_send({3, 0, 0, 0});
    peer_send(kIpPacket);
    EXPECT_EQ(device_receive(), kIpPacket);
    EXPECT_EQ(state(), VpnState::handshaking());

    // A handshake response gives no packet for the device and, with the session it made,
    // completes the handshake.
    engine_->set_session(true);
    peer_send({2, 0, 0, 0});
    ASSERT_TRUE(eventually([&] { return state() == VpnState::connected(); }));
    // Counted just after the state changes, on the relay's thread.
    EXPECT_TRUE(eventually([&] { return cells_.stats->get().handshake_count == 1u; }));
    EXPECT_EQ(cells_.stats->get().handshake_count, 1u);

    // Still relaying afterwards.
    device_send(kIpPacket);
    EXPECT_EQ(peer_receive(), kIpPacket);
}

// A peer under load answers an initiation with a cookie reply instead of a response. The
// reply gives nothing for the device, but no session either: the relay stays Handshaking until
// the initiation that carries the cookie has its response.
TEST_F(RelayTest, ACookieReplyFromAPeerUnderLoadDoesNotConnect) {
    using wgengine::kCookieReplySize;
    auto engines = real_engines();
    auto& peer = engines.peer;
    ASSERT_TRUE(engines.client && peer);
    start(VpnState::handshaking(), std::move(engines.client));
    ASSERT_EQ(initiation_.size(), wgengine::kInitiationSize);

    const std::array<std::uint8_t, 4> from{127, 0, 0, 1};
    std::array<std::uint8_t, qorb::wireguard::PACKET_BUFFER_SIZE> out{};
    // Copies of the relay's initiation load the peer until it answers with a cookie reply.
    auto load_peer = [&] {
        for (std::uint32_t i = 0; i <= wgengine::kUnderLoadHandshakesPerSecond + 1; ++i) {
            auto r = peer->decapsulate(from, initiation_, out);
            if (r.kind == wgengine::Result::Kind::WriteToNetwork &&
                r.packet.size() == kCookieReplySize)
                return Bytes(r.packet.begin(), r.packet.end());
        }
        return Bytes{};
    };
    Bytes cookie_reply = load_peer();
    ASSERT_EQ(cookie_reply.size(), kCookieReplySize);
    peer_send(cookie_reply);
    // A short datagram after it is refused with a line of its own: once that line is there,
    // the reply has been handled.
    peer_send({4, 0, 0, 0});
    ASSERT_TRUE(eventually([&] {
        return logs_.contains(
            Level::Debug,
            "📦 Invalid packet format: IncorrectPacketLength - likely network corruption");
    }));
    EXPECT_EQ(state(), VpnState::handshaking());
    EXPECT_EQ(cells_.stats->get().handshake_count, 0u);

    // The engine's retransmission carries the cookie, so the peer, loaded again, answers it.
    clock_.advance(wgengine::kRekeyTimeout + wgengine::kRekeyTimeoutJitterMax + 1ms);
    auto retry = peer_receive();
    ASSERT_TRUE(retry);
    ASSERT_EQ(retry->size(), wgengine::kInitiationSize);
    ASSERT_EQ(load_peer().size(), kCookieReplySize);
    auto response = peer->decapsulate(from, *retry, out);
    ASSERT_EQ(response.packet.size(), wgengine::kResponseSize);
    peer_send(Bytes(response.packet.begin(), response.packet.end()));
    ASSERT_TRUE(eventually([&] { return state() == VpnState::connected(); }));
    // Counted just after the state changes, on the relay's thread.
    EXPECT_TRUE(eventually([&] { return cells_.stats->get().handshake_count == 1u; }));
    EXPECT_EQ(cells_.stats->get().handshake_count, 1u);
}

TEST_F(RelayTest, DisconnectEndsTheLoopWithoutATeardownOfItsOwn) {
    start();
    cells_.state->set(VpnState::disconnected());
    ASSERT_TRUE(finished());  // by itself, with no traffic at all
    EXPECT_TRUE(logs_.contains(Level::Info, "Relay loop stopping: disconnected"));
    EXPECT_TRUE(logs_.contains(Level::Debug, "Relay loop exited during disconnect"));
    EXPECT_TRUE(runner_.calls().empty());
    // The device is closed once the task is over.
    char c;
    EXPECT_EQ(::recv(test_fd_, &c, 1, 0), 0);
}

TEST_F(RelayTest, CountedSendFailuresNeverEndTheConnection) {
    start();
    for (int i = 0; i < 11; ++i)
        engine_->push(Op::Encapsulate, FakeStep::err(ErrorKind::WrongTai64nTimestamp));
    for (int i = 0; i < 11; ++i) device_send(kIpPacket);
    ASSERT_TRUE(eventually([&] { return cells_.stats->get().encap_failures == 11; }));
    EXPECT_EQ(state(), VpnState::handshaking());

    // An authentication failure past ten counted ones is counted like the others.
    engine_->push(Op::Encapsulate, FakeStep::err(ErrorKind::InvalidMac));
    device_send(kIpPacket);
    ASSERT_TRUE(eventually([&] { return cells_.stats->get().encap_failures == 12; }));
    device_send(kIpPacket);
    EXPECT_EQ(peer_receive(), kIpPacket);
    EXPECT_EQ(state(), VpnState::handshaking());
    EXPECT_TRUE(logs_.contains(Level::Error, "🔴 FATAL: Authentication failure - InvalidMac"));
}

// Whoever reaches the tunnel's socket can make the engine report InvalidMac (any
// handshake-sized datagram) or InvalidAeadTag (a transport header with a seen index and
// garbage after it), as often as they like.
TEST_F(RelayTest, AuthenticationFailuresOnEitherPathNeverEndTheConnection) {
    struct Case {
        Op op;
        ErrorKind kind;
    } cases[] = {
        {Op::Encapsulate, ErrorKind::WrongKey},       {Op::Encapsulate, ErrorKind::InvalidMac},
        {Op::Encapsulate, ErrorKind::InvalidAeadTag}, {Op::Decapsulate, ErrorKind::InvalidMac},
        {Op::Decapsulate, ErrorKind::InvalidAeadTag},
    };
    constexpr int kFailures = 25;
    for (const auto& c : cases) {
        SCOPED_TRACE(wgengine::error_name(c.kind));
        SCOPED_TRACE(c.op == Op::Encapsulate ? "send path" : "receive path");
        TearDown();
        SetUp();
        engine_ = std::make_shared<FakeEngineControl>();
        cells_ = ConnectionCells::fresh(clock_.now());
        start(VpnState::connected());
        for (int i = 0; i < kFailures; ++i) {
            engine_->push(c.op, FakeStep::err(c.kind));
            if (c.op == Op::Encapsulate)
                device_send(kIpPacket);
            else
                peer_send({4, 0, 0, 0});
        }
        auto counter = [&] {
            auto s = cells_.stats->get();
            return c.op == Op::Encapsulate ? s.encap_failures : s.decap_failures;
        };
        ASSERT_TRUE(eventually([&] { return counter() == kFailures; }));
        EXPECT_EQ(state(), VpnState::connected());
        // Still relaying both ways.
        device_send(kIpPacket);
        EXPECT_EQ(peer_receive(), kIpPacket);
        peer_send(kIpPacket);
        EXPECT_EQ(device_receive(), kIpPacket);
        EXPECT_FALSE(finished(0ms));
    }
}

// A flood of datagrams that fail in every way the engine reports is counted in full, but
// only a burst of its lines is logged; the rest are reported as a count once the limit allows
// one more line, and the limit refills with the (injected) clock.
TEST_F(RelayTest, FailedDatagramsAreCountedAndTheirLinesLimited) {
    const ErrorKind kinds[] = {ErrorKind::InvalidMac, ErrorKind::IncorrectPacketLength,
                               ErrorKind::WrongIndex, ErrorKind::InvalidAeadTag};
    const std::string lines[] = {
        "🔴 Decryption failed: InvalidMac",
        "📦 Invalid packet format: IncorrectPacketLength - likely network corruption",
        "❌ Decapsulation error: WrongIndex", "🔴 Decryption failed: InvalidAeadTag"};
    auto logged = [&] {
        std::size_t n = 0;
        for (const auto& e : logs_.events())
            for (const auto& l : lines) n += e.message == l;
        return n;
    };
    constexpr int kFlood = 200;  // 150 of them counted: IncorrectPacketLength is not
    start(VpnState::connected());
    for (int i = 0; i < kFlood; ++i) {
        engine_->push(Op::Decapsulate, FakeStep::err(kinds[i % 4]));
        peer_send({4, 0, 0, 0});
    }
    ASSERT_TRUE(eventually([&] { return cells_.stats->get().decap_failures == 150; }));
    EXPECT_EQ(state(), VpnState::connected());
    EXPECT_EQ(logged(), LogLimit::BURST);

    // Once the clock has moved on by one interval, the next refresh reports what was held back.
    clock_.advance(LogLimit::INTERVAL);
    const auto report =
        fmt::format("Held back {} log lines about dropped packets", kFlood - LogLimit::BURST);
    ASSERT_TRUE(eventually([&] { return logs_.contains(Level::Warn, report); }));

    // That used the line the interval allowed: the next failure waits for another interval.
    engine_->push(Op::Decapsulate, FakeStep::err(ErrorKind::InvalidMac));
    peer_send({4, 0, 0, 0});
    ASSERT_TRUE(eventually([&] { return cells_.stats->get().decap_failures == 151; }));
    EXPECT_EQ(logged(), LogLimit::BURST);
    // Two more intervals allow two lines: the count and the failure's own, in whichever order
    // the refresh and the datagram come.
    clock_.advance(2 * LogLimit::INTERVAL);
    engine_->push(Op::Decapsulate, FakeStep::err(ErrorKind::InvalidAeadTag));
    peer_send({4, 0, 0, 0});
    ASSERT_TRUE(eventually([&] { return cells_.stats->get().decap_failures == 152; }));
    EXPECT_TRUE(logs_.contains(Level::Warn, "Held back 1 log lines about dropped packets"));
    EXPECT_EQ(logged(), LogLimit::BURST + 1);
    EXPECT_EQ(state(), VpnState::connected());
}

TEST_F(RelayTest, NoSessionFallsBackToHandshakingOnlyFromConnected) {
    start();
    engine_->push(Op::Encapsulate, FakeStep::err(ErrorKind::NoCurrentSession));
    device_send(kIpPacket);
    ASSERT_TRUE(eventually([&] {
        return logs_.contains(Level::Info, "📡 No session - handshake needed, will retry");
    }));
    EXPECT_EQ(state(), VpnState::handshaking());
    EXPECT_FALSE(logs_.contains(Level::Info, "Transitioning to Handshaking state"));

    cells_.state->set(VpnState::connected());
    engine_->push(Op::Encapsulate, FakeStep::err(ErrorKind::NoCurrentSession));
    device_send(kIpPacket);
    ASSERT_TRUE(eventually([&] { return state() == VpnState::handshaking(); }));
    EXPECT_TRUE(logs_.contains(Level::Info, "Transitioning to Handshaking state"));
}

// The estimate comes from handshake round trips: from the initiation at connect to its
// response, and no packet after it changes it.
TEST_F(RelayTest, TheRoundTripIsTheHandshakesFromInitiationToResponse) {
    auto engines = real_engines(1);
    start(VpnState::handshaking(), std::move(engines.client));
    ASSERT_EQ(initiation_.size(), wgengine::kInitiationSize);
    clock_.advance(40ms);
    Bytes response = engines.answer(initiation_);
    ASSERT_EQ(response.size(), wgengine::kResponseSize);
    peer_send(response);
    ASSERT_TRUE(eventually([&] { return cells_.stats->get().rtt.has_value(); }));
    EXPECT_EQ(cells_.stats->get().rtt, std::chrono::nanoseconds(40ms));
    EXPECT_EQ(state(), VpnState::connected());

    // The confirming keep-alive, then a persistent one and data from the peer 5 s later.
    auto confirm = peer_receive();
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->size(), wgengine::kKeepaliveSize);
    EXPECT_EQ(engines.answer(*confirm), Bytes{});
    clock_.advance(5s);
    auto keepalive = peer_receive();
    ASSERT_TRUE(keepalive);
    EXPECT_EQ(keepalive->size(), wgengine::kKeepaliveSize);
    clock_.advance(5s);
    Bytes packet(20, 0);
    packet[0] = 0x45;
    packet[3] = 20;
    peer_send(engines.seal(packet));
    EXPECT_EQ(device_receive(), packet);
    EXPECT_EQ(cells_.stats->get().rtt, std::chrono::nanoseconds(40ms));
}

// A keep-alive gets no answer: the next datagram, seconds later, says nothing about the path.
TEST_F(RelayTest, TimerPacketsAndDataLeaveTheRoundTripAlone) {
    start(VpnState::connected());
    engine_->push(Op::Timers, FakeStep::network({4, 0, 0, 0}));
    ASSERT_EQ(peer_receive(), (Bytes{4, 0, 0, 0}));
    clock_.advance(5s);
    peer_send(kIpPacket);
    EXPECT_EQ(device_receive(), kIpPacket);
    peer_send({4, 0, 0, 0});  // a control message without a packet for the device
    device_send(kIpPacket);   // and one more pass of each direction
    EXPECT_EQ(peer_receive(), kIpPacket);
    EXPECT_FALSE(cells_.stats->get().rtt.has_value());
}

TEST_F(RelayTest, StatisticsAreRefreshedOnceASecond) {
    engine_->set_stats({std::chrono::seconds(181), 1000, 2000, 0.5});
    start(VpnState::connected());
    // The warning is logged once the refresh has written the statistics and let them go.
    ASSERT_TRUE(eventually([&] {
        return logs_.contains(
            Level::Warn, "Handshake is stale: 181.0s old (WireGuard normally rekeys every 120s)");
    }));
    auto s = cells_.stats->get();
    EXPECT_EQ(s.rx_bytes, 2000u);
    EXPECT_EQ(s.tx_bytes, 1000u);
    EXPECT_FLOAT_EQ(s.packet_loss, 0.5f);
    EXPECT_EQ(s.tx_rate, 0u);  // the manual clock has not moved: no full window yet
}

TEST_F(RelayTest, EndingConditionsAndTheirErrorTexts) {
    struct Case {
        const char* name;
        VpnState state;
        std::function<void(RelayTest&)> cause;
        VpnState ends_in;
    } cases[] = {
        {"engine timer failure in any state", VpnState::handshaking(),
         [](RelayTest& t) {
             t.engine_->push(Op::Timers, FakeStep::err(ErrorKind::ConnectionExpired));
         },
         VpnState::error("Connection expired - no keepalive response")},
        {"session expiry while Connected", VpnState::connected(),
         [](RelayTest& t) { t.engine_->set_expired(true); },
         VpnState::error("Connection expired - no keepalive response")},
        {"device read failure", VpnState::connected(),
         [](RelayTest& t) {
             ::close(t.test_fd_);
             t.test_fd_ = -1;
         },
         VpnState::error("VPN interface read failed: IO error: End of file")},
        {"error set by another task", VpnState::connected(),
         [](RelayTest& t) { t.cells_.state->set(VpnState::error("elsewhere")); },
         VpnState::error("elsewhere")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        engine_ = std::make_shared<FakeEngineControl>();
        logs_.take();
        const auto earlier_calls = static_cast<std::ptrdiff_t>(runner_.lines().size());
        start(c.state);
        c.cause(*this);
        ASSERT_TRUE(finished());
        EXPECT_EQ(state(), c.ends_in);
        EXPECT_TRUE(logs_.contains(Level::Info, "Relay loop exited"));
        // The relay task tears the host's set-up down itself after an error.
        EXPECT_TRUE(logs_.contains(Level::Debug, "Relay loop exited with error state already set"));
        auto all = runner_.lines();
        std::vector<std::string> lines(all.begin() + earlier_calls, all.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "route delete -inet 127.0.0.1"),
                  lines.end());
        EXPECT_NE(std::find(lines.begin(), lines.end(), "route delete -inet 10.66.0.0/16"),
                  lines.end());
        EXPECT_TRUE(logs_.contains(Level::Info, "macOS platform teardown complete for utun7"));
    }
}

TEST_F(RelayTest, SessionExpiryWhileHandshakingIsOnlyNoted) {
    engine_->set_expired(true);
    start();
    ASSERT_TRUE(eventually([&] {
        return logs_.contains(
            Level::Debug,
            "Ignoring session expiry during Handshaking state (expected during handshake)");
    }));
    EXPECT_EQ(state(), VpnState::handshaking());
}

}  // namespace
}  // namespace qorb::daemon::tunnel

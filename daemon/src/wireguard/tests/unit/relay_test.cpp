#include "daemon/src/wireguard/relay.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include "common/testing/log_capture.hpp"
#include "daemon/src/wireguard/relay_failures.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"
#include "wireguard/testing/fake_engine.hpp"
#include "wireguard/testing/manual_clock.hpp"

namespace qorb::daemon::wireguard {
namespace {

using namespace std::chrono_literals;
using log::Level;
using log::testing::LogCapture;
using qorb::wireguard::AsyncTunnel;
using qorb::wireguard::TunnelError;
using qorb::wireguard::testing::FakeEngineControl;
using qorb::wireguard::testing::FakeStep;
using qorb::wireguard::testing::ManualClock;
using runtime::testing::eventually;
using transport::VpnState;
using wgengine::ErrorKind;
using Bytes = std::vector<std::uint8_t>;
using Op = FakeEngineControl::Op;
using Effect = FailureVerdict::Effect;

// The loop forwards it unchanged, so tests compare it byte for byte at the far side.
const Bytes kIpPacket = {0x45, 0, 0, 20, 1, 2, 3, 4};

// ---- The failure tables on their own -------------------------------------------------------

TEST(RelayFailures, SendPathTable) {
    struct Case {
        TunnelError error;
        std::vector<LogLine> lines;
        Effect effect;
        std::string error_text;
    } cases[] = {
        {TunnelError::wireguard(ErrorKind::InvalidMac),
         {{Level::Error, "🔴 FATAL: Authentication failure - InvalidMac"},
          {Level::Error, "This usually means wrong private/public key pair"}},
         Effect::CountAndLimit,
         "Connection failed: Authentication failed: InvalidMac. Check your keys."},
        {TunnelError::wireguard(ErrorKind::WrongKey),
         {{Level::Error, "🔴 FATAL: Authentication failure - WrongKey"},
          {Level::Error, "This usually means wrong private/public key pair"}},
         Effect::CountAndLimit,
         "Connection failed: Authentication failed: WrongKey. Check your keys."},
        {TunnelError::wireguard(ErrorKind::InvalidAeadTag),
         {{Level::Error, "🔴 FATAL: Authentication failure - InvalidAeadTag"},
          {Level::Error, "This usually means wrong private/public key pair"}},
         Effect::CountAndLimit,
         "Connection failed: Authentication failed: InvalidAeadTag. Check your keys."},
        {TunnelError::wireguard(ErrorKind::WrongIndex),
         {{Level::Info, "🔄 Session index mismatch - rekey in progress"}},
         Effect::None,
         ""},
        {TunnelError::wireguard(ErrorKind::NoCurrentSession),
         {{Level::Info, "📡 No session - handshake needed, will retry"}},
         Effect::ToHandshaking,
         ""},
        {TunnelError::wireguard(ErrorKind::WrongTai64nTimestamp),
         {{Level::Warn, "⚠️ Clock skew detected - packet timestamp out of range"},
          {Level::Warn, "Check system time or NTP configuration"}},
         Effect::Count,
         ""},
        {TunnelError::wireguard(ErrorKind::UnderLoad),
         {{Level::Warn, "⏸️ Rate limited by peer"}},
         Effect::Pause,
         ""},
        {TunnelError::wireguard(ErrorKind::DuplicateCounter),
         {{Level::Debug, "🛡️ Replay protection triggered: DuplicateCounter"}},
         Effect::None,
         ""},
        {TunnelError::wireguard(ErrorKind::InvalidCounter),
         {{Level::Debug, "🛡️ Replay protection triggered: InvalidCounter"}},
         Effect::None,
         ""},
        {TunnelError::wireguard(ErrorKind::LockFailed),
         {{Level::Error, "❌ Encapsulation error: LockFailed"}},
         Effect::Count,
         ""},
        {TunnelError::io("Network is unreachable"),
         {{Level::Error, "Encapsulation error: IO error: Network is unreachable"}},
         Effect::Count,
         ""},
    };
    // limit_lines is not compared here, because the send path leaves it empty in every rule.
    for (const auto& c : cases) {
        auto v = classify_send_failure(c.error);
        EXPECT_EQ(v.lines, c.lines) << c.error.text();
        EXPECT_EQ(v.effect, c.effect) << c.error.text();
        EXPECT_EQ(v.error_text, c.error_text) << c.error.text();
    }
}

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
         Effect::CountAndLimit,
         "Connection failed: Repeated authentication failures"},
        {TunnelError::wireguard(ErrorKind::InvalidAeadTag),
         {{Level::Error, "🔴 Decryption failed: InvalidAeadTag"}},
         Effect::CountAndLimit,
         "Connection failed: Repeated authentication failures"},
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
    }
    // Only decryption failures carry limit lines, and one case is enough to check their text.
    EXPECT_EQ(classify_receive_failure(TunnelError::wireguard(ErrorKind::InvalidMac)).limit_lines,
              (std::vector<LogLine>{
                  {Level::Error, "Too many decryption failures - check peer public key"}}));
}

// ---- The loop, driven through a fake engine, a socket-pair device and a loopback peer -------

class RelayTest : public ::testing::Test {
  public:  // the case tables below reach into the fixture
    void SetUp() override {
        int fds[2];
        // SOCK_SEQPACKET keeps message boundaries, so each send on one end is read as exactly one
        // packet on the other.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
        // device_fd_ is handed to the relay through TunDevice::adopt in start(); the fixture
        // closes only test_fd_.
        device_fd_ = fds[0];
        test_fd_ = fds[1];
        peer_.open(asio::ip::udp::v4());
        // Port 0 lets the system pick a free port; start() gives the bound endpoint to the tunnel
        // as its peer.
        peer_.bind({asio::ip::make_address("127.0.0.1"), 0});
        // A per-process directory serves as the environment's root and is removed in TearDown.
        root_ =
            std::filesystem::temp_directory_path() / ("relay_test." + std::to_string(::getpid()));
        std::filesystem::create_directories(root_);
    }

    void TearDown() override {
        // A running loop is stopped through the shared state, as disconnect would stop it, and
        // gets up to 5 s to end before the sockets are closed.
        if (task_.valid()) {
            cells_.state->set(VpnState::disconnected());
            task_.wait_for(5s);
        }
        // Some tests close test_fd_ themselves and set it to -1; this guard skips the second
        // close.
        if (test_fd_ >= 0) ::close(test_fd_);
        test_fd_ = -1;
        peer_.close();
        std::filesystem::remove_all(root_);
    }

    // Must follow SetUp. The state is written before the task starts, so the loop sees it from its
    // first look.
    void start(VpnState state = VpnState::handshaking()) {
        cells_.state->set(state);
        auto tunnel =
            AsyncTunnel::open(rt_.executor(), qorb::wireguard::testing::make_fake_engine(engine_),
                              peer_.local_endpoint());
        ASSERT_TRUE(tunnel.has_value());
        // Recorded so that peer_send reaches the tunnel's own socket.
        tunnel_port_ = tunnel->local_endpoint().port();
        // Device utun7, the peer as "host:port" text, one allowed range, and an environment built
        // from the recording runner, the test root and the manual clock.
        RelayParts parts{TunDevice::adopt(rt_.executor(), device_fd_, "utun7"),
                         std::move(*tunnel),
                         "127.0.0.1:" + std::to_string(peer_.local_endpoint().port()),
                         {"10.66.0.0/16"},
                         "utun7",
                         cells_,
                         TunnelEnvironment{&runner_, root_, &clock_}};
        // The strand serializes the task's handlers; the future becomes ready when run_relay_task
        // returns.
        task_ = asio::co_spawn(asio::make_strand(rt_.executor()), run_relay_task(std::move(parts)),
                               asio::use_future);
        // The initial handshake initiation comes first.
        ASSERT_EQ(peer_receive(), qorb::wireguard::testing::kFakeInitiation);
    }

    // A false result only means the task did not end within `within`; it may still end later.
    bool finished(std::chrono::milliseconds within = 3s) {
        return task_.wait_for(within) == std::future_status::ready;
    }

    void device_send(const Bytes& b) {
        ASSERT_EQ(::send(test_fd_, b.data(), b.size(), 0), ssize_t(b.size()));
    }

    // Waits up to timeout_ms for one packet, returning nullopt on timeout, poll failure or recv
    // failure. A 4096-byte buffer exceeds every packet these tests send.
    std::optional<Bytes> device_receive(int timeout_ms = 2000) {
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

    // Same as device_receive, for datagrams that arrive at the peer.
    std::optional<Bytes> peer_receive(int timeout_ms = 2000) {
        pollfd p{peer_.native_handle(), POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) != 1) return std::nullopt;
        Bytes buf(4096);
        auto n = peer_.receive(asio::buffer(buf));
        buf.resize(n);
        return buf;
    }

    VpnState state() const { return cells_.state->get(); }

    LogCapture logs_;
    ManualClock clock_;
    process::RecordingRunner runner_;
    std::filesystem::path root_;
    runtime::Runtime rt_{4};
    std::shared_ptr<FakeEngineControl> engine_ = std::make_shared<FakeEngineControl>();
    // Declared after clock_ because its initializer reads the clock.
    ConnectionCells cells_ = ConnectionCells::fresh(clock_.now());
    int device_fd_ = -1;
    int test_fd_ = -1;
    // Used only with blocking send_to and receive calls, the receives guarded by poll, so this
    // context is never run.
    asio::io_context peer_io_;
    asio::ip::udp::socket peer_{peer_io_};
    std::uint16_t tunnel_port_ = 0;
    // Empty until start(); TearDown checks valid() before waiting on it.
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

    // A handshake response gives no packet for the device and completes it.
    peer_send({2, 0, 0, 0});
    // Connected is written by the loop's own task, so the test polls for it.
    ASSERT_TRUE(eventually([&] { return state() == VpnState::connected(); }));
    EXPECT_EQ(cells_.stats->get().handshake_count, 1u);

    // Still relaying afterwards.
    device_send(kIpPacket);
    EXPECT_EQ(peer_receive(), kIpPacket);
}

TEST_F(RelayTest, DisconnectEndsTheLoopWithoutATeardownOfItsOwn) {
    start();
    cells_.state->set(VpnState::disconnected());
    ASSERT_TRUE(finished(1s));  // within a tick or two, with no traffic at all
    EXPECT_TRUE(logs_.contains(Level::Info, "Relay loop stopping: disconnected"));
    EXPECT_TRUE(logs_.contains(Level::Debug, "Relay loop exited during disconnect"));
    // No commands were recorded: after a disconnect the loop leaves the host's set-up to the
    // disconnect path.
    EXPECT_TRUE(runner_.calls().empty());
    // The device is closed once the task is over.
    char c;
    // recv returning 0 means the other end of the pair has been closed.
    EXPECT_EQ(::recv(test_fd_, &c, 1, 0), 0);
}

TEST_F(RelayTest, ElevenSendFailuresEndOnlyWhenTheLastIsAnAuthenticationFailure) {
    start();
    // Queued steps answer encapsulations in order, one step per packet.
    for (int i = 0; i < 11; ++i)
        engine_->push(Op::Encapsulate, FakeStep::err(ErrorKind::WrongTai64nTimestamp));
    for (int i = 0; i < 11; ++i) device_send(kIpPacket);
    // WrongTai64nTimestamp only counts, so eleven of them pass MAX_FAILURES without ending the
    // connection.
    ASSERT_TRUE(eventually([&] { return cells_.stats->get().encap_failures == 11; }));
    EXPECT_EQ(state(), VpnState::handshaking());

    // The twelfth counted failure is an authentication failure: 12 is more than 10, so the loop
    // ends with its error text.
    engine_->push(Op::Encapsulate, FakeStep::err(ErrorKind::InvalidMac));
    device_send(kIpPacket);
    ASSERT_TRUE(finished());
    EXPECT_EQ(
        state(),
        VpnState::error("Connection failed: Authentication failed: InvalidMac. Check your keys."));
    EXPECT_EQ(cells_.stats->get().encap_failures, 12u);
    EXPECT_TRUE(logs_.contains(Level::Debug, "Relay loop exited with error state already set"));
    // The relay task tears the host's set-up down itself after an error.
    auto lines = runner_.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "route delete -inet 127.0.0.1"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "route delete -inet 10.66.0.0/16"),
              lines.end());
    EXPECT_TRUE(logs_.contains(Level::Info, "macOS platform teardown complete for utun7"));
}

TEST_F(RelayTest, AnAuthenticationFailureEndsOnlyPastTenCountedFailures) {
    struct Case {
        int skews;
        bool ends;
    } cases[] = {{9, false}, {10, true}};
    // Nine skews plus WrongKey give 10 counted failures, which is not more than 10, so the loop
    // goes on. Ten skews plus WrongKey give 11, and the loop ends.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skews);
        // TearDown and SetUp reset the sockets and the directory. engine_ and cells_ are replaced
        // by hand because SetUp does not rebuild them.
        TearDown();
        SetUp();
        engine_ = std::make_shared<FakeEngineControl>();
        cells_ = ConnectionCells::fresh(clock_.now());
        start();
        for (int i = 0; i < c.skews; ++i)
            engine_->push(Op::Encapsulate, FakeStep::err(ErrorKind::WrongTai64nTimestamp));
        engine_->push(Op::Encapsulate, FakeStep::err(ErrorKind::WrongKey));
        for (int i = 0; i <= c.skews; ++i) device_send(kIpPacket);
        ASSERT_TRUE(eventually(
            [&] { return cells_.stats->get().encap_failures == std::uint64_t(c.skews) + 1; }));
        // In the case that continues, this waits the full 300 ms before reporting false.
        EXPECT_EQ(finished(300ms), c.ends);
        EXPECT_EQ(state().is(VpnState::Kind::Error), c.ends);
    }
}

TEST_F(RelayTest, RepeatedDecryptionFailuresEndTheConnection) {
    start();
    // Eleven decryption failures on the receive side; the eleventh is past MAX_FAILURES and ends
    // the loop.
    for (int i = 0; i < 11; ++i)
        engine_->push(Op::Decapsulate, FakeStep::err(ErrorKind::InvalidAeadTag));
    for (int i = 0; i < 11; ++i) peer_send({4, 0, 0, 0});
    ASSERT_TRUE(finished());
    EXPECT_EQ(state(), VpnState::error("Connection failed: Repeated authentication failures"));
    EXPECT_EQ(logs_.count(Level::Error, "🔴 Decryption failed: InvalidAeadTag"), 11u);
    EXPECT_TRUE(
        logs_.contains(Level::Error, "Too many decryption failures - check peer public key"));
}

TEST_F(RelayTest, NoSessionFallsBackToHandshakingOnlyFromConnected) {
    start();
    // NoCurrentSession while Handshaking is logged but changes no state, so no transition line
    // appears.
    engine_->push(Op::Encapsulate, FakeStep::err(ErrorKind::NoCurrentSession));
    device_send(kIpPacket);
    ASSERT_TRUE(eventually([&] {
        return logs_.contains(Level::Info, "📡 No session - handshake needed, will retry");
    }));
    EXPECT_EQ(state(), VpnState::handshaking());
    EXPECT_FALSE(logs_.contains(Level::Info, "Transitioning to Handshaking state"));

    // Only from Connected does the same failure write Handshaking and log the transition.
    cells_.state->set(VpnState::connected());
    engine_->push(Op::Encapsulate, FakeStep::err(ErrorKind::NoCurrentSession));
    device_send(kIpPacket);
    ASSERT_TRUE(eventually([&] { return state() == VpnState::handshaking(); }));
    EXPECT_TRUE(logs_.contains(Level::Info, "Transitioning to Handshaking state"));
}

TEST_F(RelayTest, TimerPacketsMarkTheRoundTripAndTheNextDatagramMeasuresIt) {
    start();
    // The timer's output goes to the peer, and the loop records its send time as ping_sent_at.
    engine_->push(Op::Timers, FakeStep::network({4, 0, 0, 0}));
    ASSERT_EQ(peer_receive(), (Bytes{4, 0, 0, 0}));
    ASSERT_TRUE(eventually([&] { return cells_.stats->get().ping_sent_at.has_value(); }));
    // 30 ms of manual time pass between the timer packet and the reply.
    clock_.advance(30ms);
    peer_send({4, 0, 0, 0});
    ASSERT_TRUE(eventually([&] { return cells_.stats->get().rtt.has_value(); }));
    // The next datagram from the peer turns the mark into an rtt of 30 ms and clears ping_sent_at.
    EXPECT_EQ(cells_.stats->get().rtt, std::chrono::nanoseconds(30ms));
    EXPECT_FALSE(cells_.stats->get().ping_sent_at.has_value());
}

TEST_F(RelayTest, StatisticsAreRefreshedOnceASecond) {
    // As read back below: 181 s since the handshake, 1000 bytes sent, 2000 received, loss 0.5.
    engine_->set_stats({std::chrono::seconds(181), 1000, 2000, 0.5});
    start(VpnState::connected());
    // The refresh runs on real time, so the first one lands within about a second.
    ASSERT_TRUE(eventually([&] { return cells_.stats->get().rx_bytes == 2000; }, 3s));
    auto s = cells_.stats->get();
    EXPECT_EQ(s.tx_bytes, 1000u);
    EXPECT_FLOAT_EQ(s.packet_loss, 0.5f);
    EXPECT_EQ(s.tx_rate, 0u);  // the manual clock has not moved: no full window yet
    // The 181 s handshake age from the engine produces this warning.
    EXPECT_TRUE(logs_.contains(
        Level::Warn, "Handshake is stale: 181.0s old (WireGuard normally rekeys every 120s)"));
}

TEST_F(RelayTest, EndingConditionsAndTheirErrorTexts) {
    struct Case {
        const char* name;
        VpnState state;
        // Runs after start() and must make the loop end without any further action from the test.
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
             // Closing the test end makes the device read see end of file.
             t.test_fd_ = -1;
         },
         VpnState::error("VPN interface read failed: IO error: End of file")},
        {"error set by another task", VpnState::connected(),
         [](RelayTest& t) { t.cells_.state->set(VpnState::error("elsewhere")); },
         VpnState::error("elsewhere")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case resets the sockets, the directory and the engine; cells_ is kept, and start()
        // writes the case's state.
        TearDown();
        SetUp();
        engine_ = std::make_shared<FakeEngineControl>();
        start(c.state);
        c.cause(*this);
        ASSERT_TRUE(finished());
        EXPECT_EQ(state(), c.ends_in);
        EXPECT_TRUE(logs_.contains(Level::Info, "Relay loop exited"));
    }
}

TEST_F(RelayTest, SessionExpiryWhileHandshakingIsOnlyNoted) {
    // Set before start(), so the loop sees the expiry while still Handshaking.
    engine_->set_expired(true);
    start();
    ASSERT_TRUE(eventually([&] {
        return logs_.contains(
            Level::Debug,
            "Ignoring session expiry during Handshaking state (expected during handshake)");
    }));
    // Only a debug note is written; the state stays Handshaking.
    EXPECT_EQ(state(), VpnState::handshaking());
}

}  // namespace
}  // namespace qorb::daemon::wireguard

// The protocol's timers, driven through update_timers() with a hand-moved clock.
#include <gtest/gtest.h>

#include "platform/wgengine/constants.hpp"
#include "platform/wgengine/tests/test_kit.hpp"

namespace qorb::wgengine {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using K = Result::Kind;

// What update_timers() answers: nothing, or the size of the datagram it wants sent.
std::size_t tick(Engine& t, std::span<std::uint8_t> buf) {
    Result r = t.update_timers(buf);
    EXPECT_NE(r.kind, K::Err) << error_name(r.error);
    return r.kind == K::WriteToNetwork ? r.packet.size() : 0;
}

TEST(EngineTimers, KeepaliveAnswersDataThatGotNoReply) {
    EnginePair p;
    p.handshake();
    ASSERT_EQ(kind(p.to_b(p.a->encapsulate(ipv4_packet(60), p.buf_a))), K::WriteToTunnelV4);
    p.clock.advance(kKeepaliveTimeout - 100ms);
    EXPECT_EQ(tick(*p.b, p.buf_b), 0u);
    p.clock.advance(100ms);
    EXPECT_EQ(tick(*p.b, p.buf_b), kKeepaliveSize);
    EXPECT_EQ(tick(*p.b, p.buf_b), 0u);  // once
    // A reply of its own within the time makes the keep-alive unnecessary.
    ASSERT_EQ(kind(p.to_b(p.a->encapsulate(ipv4_packet(60), p.buf_a))), K::WriteToTunnelV4);
    p.b->encapsulate(ipv4_packet(60), p.buf_b);
    p.clock.advance(kKeepaliveTimeout);
    EXPECT_EQ(tick(*p.b, p.buf_b), 0u);
}

TEST(EngineTimers, DataWithoutAnswerStartsANewHandshake) {
    EnginePair p;
    p.handshake();
    p.a->encapsulate(ipv4_packet(60), p.buf_a);  // lost
    p.clock.advance(kKeepaliveTimeout + kRekeyTimeout - 100ms);
    EXPECT_EQ(tick(*p.a, p.buf_a), 0u);
    p.clock.advance(100ms);
    EXPECT_EQ(tick(*p.a, p.buf_a), kInitiationSize);
}

TEST(EngineTimers, InitiatorRekeysAfterRekeyTimeAndResponderDoesNot) {
    EnginePair p;
    p.handshake();
    p.clock.advance(kRekeyAfterTime - 1s);
    ASSERT_EQ(kind(p.to_b(p.a->encapsulate(ipv4_packet(60), p.buf_a))), K::WriteToTunnelV4);
    ASSERT_EQ(kind(p.to_a(p.b->encapsulate(ipv4_packet(60), p.buf_b))), K::WriteToTunnelV4);
    EXPECT_EQ(tick(*p.a, p.buf_a), 0u);
    p.clock.advance(1s);
    // Both still send on the old keys; only the initiator asks for new ones.
    ASSERT_EQ(kind(p.to_a(p.b->encapsulate(ipv4_packet(60), p.buf_b))), K::WriteToTunnelV4);
    EXPECT_EQ(tick(*p.b, p.buf_b), 0u);
    ASSERT_EQ(kind(p.to_b(p.a->encapsulate(ipv4_packet(60), p.buf_a))), K::WriteToTunnelV4);
    Result init = p.a->update_timers(p.buf_a);
    ASSERT_EQ(init.packet.size(), kInitiationSize);
    ASSERT_EQ(kind(p.to_b(p.to_a(p.to_b(init)))), K::Done);
    EXPECT_EQ(p.a->stats().time_since_last_handshake, 0s);
}

TEST(EngineTimers, InitiatorThatOnlyReceivesRekeysBeforeThePeerMustStop) {
    EnginePair p;
    p.handshake();
    p.clock.advance(kRejectAfterTime - kKeepaliveTimeout - kRekeyTimeout);
    ASSERT_EQ(kind(p.to_a(p.b->encapsulate(ipv4_packet(60), p.buf_b))), K::WriteToTunnelV4);
    EXPECT_EQ(tick(*p.a, p.buf_a), kInitiationSize);
}

TEST(EngineTimers, KeysAreRejectedAfterRejectTime) {
    EnginePair p;
    p.handshake();
    Result late = p.a->encapsulate(ipv4_packet(60), p.buf_a);
    std::vector<std::uint8_t> delayed(late.packet.begin(), late.packet.end());
    EXPECT_TRUE(p.a->has_current_session());
    p.clock.advance(kRejectAfterTime);
    EXPECT_FALSE(p.a->has_current_session());
    EXPECT_EQ(p.b->decapsulate(p.a_ip, delayed, p.buf_b).error, ErrorKind::NoCurrentSession);
    // Sending needs a new session: the packet turns into an initiation.
    EXPECT_EQ(p.a->encapsulate(ipv4_packet(60), p.buf_a).packet.size(), kInitiationSize);
}

TEST(EngineTimers, RetransmitsWithJitterThenGivesUpAndExpires) {
    EnginePair p;
    ASSERT_EQ(p.a->format_handshake_initiation(p.buf_a, false).packet.size(), kInitiationSize);
    auto elapsed = 0ms;
    int initiations = 1;
    // Each retransmission comes between REKEY_TIMEOUT and REKEY_TIMEOUT + jitter later.
    for (int i = 0; i < 200 && !p.a->is_expired(); ++i) {
        auto since_last = 0ms;
        Result r;
        do {
            p.clock.advance(10ms);
            since_last += 10ms;
            r = p.a->update_timers(p.buf_a);
        } while (r.kind == K::Done && since_last < 10s);
        elapsed += since_last;
        if (r.kind == K::Err) {
            EXPECT_EQ(r.error, ErrorKind::ConnectionExpired);
            break;
        }
        ASSERT_EQ(r.packet.size(), kInitiationSize);
        EXPECT_GE(since_last, kRekeyTimeout);
        EXPECT_LE(since_last, kRekeyTimeout + kRekeyTimeoutJitterMax + 10ms);
        ++initiations;
        EXPECT_FALSE(p.a->is_expired());
    }
    EXPECT_TRUE(p.a->is_expired());
    EXPECT_EQ(initiations, 1 + static_cast<int>(kInitiationRetransmitLimit) + 1);
    EXPECT_GE(elapsed, kRekeyAttemptTime);
    EXPECT_EQ(p.a->update_timers(p.buf_a).error, ErrorKind::ConnectionExpired);
    // A new packet from the tunnel starts over.
    EXPECT_EQ(p.a->encapsulate(ipv4_packet(60), p.buf_a).packet.size(), kInitiationSize);
    EXPECT_FALSE(p.a->is_expired());
}

// The round trip is that of the initiation the response answers, taken once; nothing else
// the peers exchange gives one.
TEST(EngineTimers, HandshakeRoundTripIsFromTheAnsweredInitiationToItsResponse) {
    EnginePair p(std::uint16_t{1});
    Result first = p.a->format_handshake_initiation(p.buf_a, false);
    ASSERT_EQ(first.packet.size(), kInitiationSize);
    const std::vector<std::uint8_t> delayed(first.packet.begin(), first.packet.end());
    // The first initiation is held up on its way, so A sends it again.
    Result retry;
    for (int i = 0; i < 1000 && retry.kind == K::Done; ++i) {
        p.clock.advance(10ms);
        retry = p.a->update_timers(p.buf_a);
    }
    ASSERT_EQ(retry.packet.size(), kInitiationSize);
    const std::vector<std::uint8_t> resent(retry.packet.begin(), retry.packet.end());

    // The answer to the first one arrives now: A waits for its retransmission's answer only.
    p.clock.advance(20ms);
    Result stale = p.b->decapsulate(p.a_ip, delayed, p.buf_b);
    ASSERT_EQ(stale.kind, K::WriteToNetwork);
    EXPECT_EQ(kind(p.to_a(stale)), K::Err);
    EXPECT_FALSE(p.a->take_handshake_round_trip().has_value());

    // The retransmission is answered 40 ms after it left.
    p.clock.advance(20ms);
    Result response = p.b->decapsulate(p.a_ip, resent, p.buf_b);
    ASSERT_EQ(response.kind, K::WriteToNetwork);
    Result confirm = p.to_a(response);
    ASSERT_EQ(confirm.kind, K::WriteToNetwork);
    EXPECT_EQ(p.a->take_handshake_round_trip(), std::chrono::nanoseconds(40ms));
    EXPECT_FALSE(p.a->take_handshake_round_trip().has_value()) << "given twice";

    // The responder's side, keep-alives and data in both directions give none.
    ASSERT_EQ(kind(p.to_b(confirm)), K::Done);
    p.clock.advance(5s);
    Result keepalive = p.a->update_timers(p.buf_a);
    ASSERT_EQ(keepalive.packet.size(), kKeepaliveSize);
    EXPECT_EQ(kind(p.to_b(keepalive)), K::Done);
    p.clock.advance(5s);
    EXPECT_EQ(kind(p.to_a(p.b->encapsulate(ipv4_packet(60), p.buf_b))), K::WriteToTunnelV4);
    EXPECT_EQ(kind(p.to_b(p.a->encapsulate(ipv4_packet(60), p.buf_a))), K::WriteToTunnelV4);
    EXPECT_FALSE(p.a->take_handshake_round_trip().has_value());
    EXPECT_FALSE(p.b->take_handshake_round_trip().has_value());
}

TEST(EngineTimers, PersistentKeepaliveKeepsAnIdleTunnelAlive) {
    EnginePair p(std::uint16_t{25});
    p.handshake();
    p.clock.advance(24s);
    EXPECT_EQ(tick(*p.a, p.buf_a), 0u);
    p.clock.advance(1s);
    EXPECT_EQ(tick(*p.a, p.buf_a), kKeepaliveSize);
    EXPECT_EQ(tick(*p.a, p.buf_a), 0u);
    p.clock.advance(25s);
    EXPECT_EQ(tick(*p.a, p.buf_a), kKeepaliveSize);
}

TEST(EngineTimers, KeyMaterialIsErasedAfterThreeRejectPeriods) {
    EnginePair p;
    p.handshake();
    p.clock.advance(kRejectAfterTime * 3 - 1s);
    tick(*p.a, p.buf_a);
    EXPECT_TRUE(p.a->stats().time_since_last_handshake.has_value());
    p.clock.advance(1s);
    tick(*p.a, p.buf_a);
    EXPECT_FALSE(p.a->stats().time_since_last_handshake.has_value());
    EXPECT_FALSE(p.a->is_expired());  // idle, not dead: the next packet handshakes again
    EXPECT_EQ(p.a->encapsulate(ipv4_packet(60), p.buf_a).packet.size(), kInitiationSize);
}

}  // namespace
}  // namespace qorb::wgengine

// Two engines in one process: both roles, data both ways, cookies under load, statistics.
#include <gtest/gtest.h>

#include "platform/wgengine/constants.hpp"
#include "platform/wgengine/tests/test_kit.hpp"

namespace qorb::wgengine {
namespace {

using namespace testing;
using K = Result::Kind;

std::vector<std::uint8_t> ipv6_packet(std::size_t payload) {
    std::vector<std::uint8_t> p(40 + payload, 0x11);
    p[0] = 0x60;
    p[4] = static_cast<std::uint8_t>(payload >> 8);
    p[5] = static_cast<std::uint8_t>(payload);
    return p;
}

TEST(EngineFlow, FirstPacketStartsTheHandshakeAndIsNotQueued) {
    EnginePair p;
    const auto packet = ipv4_packet(84);
    Result init = p.a->encapsulate(packet, p.buf_a);
    ASSERT_EQ(init.kind, K::WriteToNetwork);
    EXPECT_EQ(init.packet.size(), kInitiationSize);
    // While the initiation is in flight, further packets are refused, not queued.
    EXPECT_EQ(p.a->encapsulate(packet, p.buf_a).error, ErrorKind::NoCurrentSession);
    EXPECT_EQ(kind(p.a->format_handshake_initiation(p.buf_a, false)), K::Done);

    Result response = p.to_b(init);
    ASSERT_EQ(response.kind, K::WriteToNetwork);
    EXPECT_EQ(response.packet.size(), kResponseSize);
    // The responder may not send before the initiator has used the new keys.
    EXPECT_EQ(p.b->encapsulate(packet, p.buf_b).error, ErrorKind::NoCurrentSession);
    EXPECT_FALSE(p.a->has_current_session());
    EXPECT_FALSE(p.b->has_current_session());

    Result confirm = p.to_a(response);
    ASSERT_EQ(confirm.kind, K::WriteToNetwork);
    EXPECT_EQ(confirm.packet.size(), kKeepaliveSize);
    EXPECT_TRUE(p.a->has_current_session());
    EXPECT_EQ(kind(p.to_b(confirm)), K::Done);
    EXPECT_TRUE(p.b->has_current_session());

    // Data flows both ways, IPv4 and IPv6, and comes out without padding.
    Result a_to_b = p.to_b(p.a->encapsulate(packet, p.buf_a));
    ASSERT_EQ(a_to_b.kind, K::WriteToTunnelV4);
    EXPECT_TRUE(
        std::equal(a_to_b.packet.begin(), a_to_b.packet.end(), packet.begin(), packet.end()));
    const auto v6 = ipv6_packet(13);
    Result b_to_a = p.to_a(p.b->encapsulate(v6, p.buf_b));
    ASSERT_EQ(b_to_a.kind, K::WriteToTunnelV6);
    EXPECT_TRUE(std::equal(b_to_a.packet.begin(), b_to_a.packet.end(), v6.begin(), v6.end()));
}

TEST(EngineFlow, ResponderConfirmedByDataInsteadOfKeepalive) {
    EnginePair p;
    Result response = p.to_b(p.a->format_handshake_initiation(p.buf_a, false));
    ASSERT_EQ(kind(p.to_a(response)), K::WriteToNetwork);  // keep-alive, dropped on the way
    ASSERT_EQ(kind(p.to_b(p.a->encapsulate(ipv4_packet(30), p.buf_a))), K::WriteToTunnelV4);
    EXPECT_EQ(kind(p.to_a(p.b->encapsulate(ipv4_packet(30), p.buf_b))), K::WriteToTunnelV4);
}

TEST(EngineFlow, UnconfirmedResponderStartsItsOwnHandshakeAfterRekeyTimeout) {
    EnginePair p;
    ASSERT_EQ(kind(p.to_b(p.a->format_handshake_initiation(p.buf_a, false))), K::WriteToNetwork);
    // The response is lost, so A never sends on the new keys.
    p.clock.advance(kRekeyTimeout - std::chrono::milliseconds(1));
    EXPECT_EQ(p.b->encapsulate(ipv4_packet(30), p.buf_b).error, ErrorKind::NoCurrentSession);
    p.clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(p.b->encapsulate(ipv4_packet(30), p.buf_b).packet.size(), kInitiationSize);
}

TEST(EngineFlow, SimultaneousInitiationsEndInOneWorkingSession) {
    EnginePair p;
    std::vector<std::uint8_t> init_a, init_b;
    {
        Result r = p.a->format_handshake_initiation(p.buf_a, false);
        init_a.assign(r.packet.begin(), r.packet.end());
        r = p.b->format_handshake_initiation(p.buf_b, false);
        init_b.assign(r.packet.begin(), r.packet.end());
    }
    Result resp_b = p.b->decapsulate(p.a_ip, init_a, p.buf_b);
    ASSERT_EQ(resp_b.kind, K::WriteToNetwork);
    ASSERT_EQ(kind(p.to_b(p.to_a(resp_b))), K::Done);  // A confirms with a keep-alive
    // B's session is confirmed, which settles B's own initiation: A's late answer to it is
    // refused and changes nothing.
    Result resp_a = p.a->decapsulate(p.b_ip, init_b, p.buf_a);
    ASSERT_EQ(resp_a.kind, K::WriteToNetwork);
    EXPECT_EQ(p.to_b(resp_a).error, ErrorKind::UnexpectedPacket);
    EXPECT_EQ(kind(p.to_b(p.a->encapsulate(ipv4_packet(30), p.buf_a))), K::WriteToTunnelV4);
    EXPECT_EQ(kind(p.to_a(p.b->encapsulate(ipv4_packet(30), p.buf_b))), K::WriteToTunnelV4);
}

TEST(EngineFlow, AnsweringThePeersHandshakeSettlesOurOwnLostOne) {
    EnginePair p;
    ASSERT_EQ(kind(p.a->format_handshake_initiation(p.buf_a, false)), K::WriteToNetwork);  // lost
    p.clock.advance(std::chrono::milliseconds(1));
    Result response = p.to_a(p.b->format_handshake_initiation(p.buf_b, false));
    ASSERT_EQ(kind(p.to_a(p.to_b(response))), K::Done);
    // A's own initiation is settled by the session it answered: once that session is too old
    // to use, A starts a new handshake instead of waiting for the lost one forever.
    p.clock.advance(kRejectAfterTime);
    EXPECT_EQ(p.a->encapsulate(ipv4_packet(60), p.buf_a).packet.size(), kInitiationSize);
}

TEST(EngineFlow, PacketsOfThePreviousSessionStillArriveAfterARekey) {
    EnginePair p;
    p.handshake();
    Result old = p.a->encapsulate(ipv4_packet(50), p.buf_a);
    std::vector<std::uint8_t> in_flight(old.packet.begin(), old.packet.end());
    p.handshake();
    EXPECT_EQ(p.b->decapsulate(p.a_ip, in_flight, p.buf_b).kind, K::WriteToTunnelV4);
}

TEST(EngineFlow, UnderLoadTheResponderAsksForACookieAndAcceptsItsMac2) {
    EnginePair p;
    std::vector<std::uint8_t> last;
    Result r;
    // A burst of initiations: past the load threshold B answers with cookie replies.
    for (std::uint32_t i = 0; i <= kUnderLoadHandshakesPerSecond; ++i) {
        p.clock.advance(std::chrono::milliseconds(1));
        r = p.to_b(p.a->format_handshake_initiation(p.buf_a, true));
        ASSERT_EQ(r.kind, K::WriteToNetwork) << i;
        if (r.packet.size() == kCookieReplySize) break;
        EXPECT_EQ(r.packet.size(), kResponseSize) << i;
    }
    ASSERT_EQ(r.packet.size(), kCookieReplySize);
    std::vector<std::uint8_t> reply(r.packet.begin(), r.packet.end());
    EXPECT_EQ(p.a->decapsulate(p.b_ip, reply, p.buf_a).kind, K::Done);
    // The reply only lets the next initiation through: there is no session yet.
    EXPECT_FALSE(p.a->has_current_session());
    // A replayed reply is refused: each reply answers exactly one message.
    EXPECT_EQ(p.a->decapsulate(p.b_ip, reply, p.buf_a).error, ErrorKind::UnexpectedPacket);

    // The next initiation carries mac2 and gets through while B is still loaded...
    p.clock.advance(std::chrono::milliseconds(1));
    Result init = p.a->format_handshake_initiation(p.buf_a, true);
    std::vector<std::uint8_t> with_mac2(init.packet.begin(), init.packet.end());
    Result response = p.to_b(init);
    ASSERT_EQ(response.packet.size(), kResponseSize);
    ASSERT_EQ(kind(p.to_b(p.to_a(response))), K::Done);
    EXPECT_TRUE(p.a->has_current_session());
    EXPECT_TRUE(p.b->has_current_session());
    // ...but the cookie is bound to A's address: from elsewhere the same bytes get a reply.
    const std::array<std::uint8_t, 4> other_ip{198, 18, 9, 9};
    Result from_elsewhere = p.b->decapsulate(other_ip, with_mac2, p.buf_b);
    EXPECT_EQ(from_elsewhere.packet.size(), kCookieReplySize);
}

TEST(EngineFlow, StatsCountTransportBytesAndLossFromCounterGaps) {
    EnginePair p;
    EXPECT_FALSE(p.a->stats().time_since_last_handshake.has_value());
    p.handshake();
    p.clock.advance(std::chrono::seconds(3));
    EXPECT_EQ(p.a->stats().time_since_last_handshake, std::chrono::seconds(3));
    // A's confirming keep-alive is A's first transport message.
    EXPECT_EQ(p.a->stats().tx_bytes, kKeepaliveSize);
    EXPECT_EQ(p.b->stats().rx_bytes, kKeepaliveSize);

    // Counters 1..10 (0 was the keep-alive); 4 and 5 are lost on the way.
    std::uint64_t sent = kKeepaliveSize, received = kKeepaliveSize;
    for (int i = 1; i <= 10; ++i) {
        Result r = p.a->encapsulate(ipv4_packet(100), p.buf_a);
        sent += r.packet.size();
        if (i == 4 || i == 5) continue;
        received += r.packet.size();
        ASSERT_EQ(kind(p.to_b(r)), K::WriteToTunnelV4);
    }
    EXPECT_EQ(p.a->stats().tx_bytes, sent);
    EXPECT_EQ(p.b->stats().rx_bytes, received);
    EXPECT_DOUBLE_EQ(p.b->stats().loss, 2.0 / 11.0);
    EXPECT_DOUBLE_EQ(p.a->stats().loss, 0.0);
}

}  // namespace
}  // namespace qorb::wgengine

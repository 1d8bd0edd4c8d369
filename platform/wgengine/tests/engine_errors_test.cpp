// Every way a datagram is refused, one table row each, on an engine pair whose handshake is
// done (A initiated, B responded and is confirmed).
#include <gtest/gtest.h>

#include <functional>

#include "platform/wgengine/constants.hpp"
#include "platform/wgengine/handshake.hpp"
#include "platform/wgengine/tests/test_kit.hpp"

namespace qorb::wgengine {
namespace {

using namespace testing;
using Datagram = std::vector<std::uint8_t>;

// Copies a result's packet into its own vector, so the datagram can be edited and delivered later.
Datagram bytes_of(const Result& r) {
    return {r.packet.begin(), r.packet.end()};
}

// Seals an IPv4 packet of the given size from A for B, and checks that A produced a network
// datagram.
Datagram data_from_a(EnginePair& p, std::size_t size = 60) {
    auto r = p.a->encapsulate(ipv4_packet(size), p.buf_a);
    EXPECT_EQ(r.kind, Result::Kind::WriteToNetwork);
    return bytes_of(r);
}

TEST(EngineErrors, EachRefusedDatagramGivesItsKind) {
    // Each case builds its datagram on a fresh, handshaken pair and names the error the receiver
    // must report.
    struct Case {
        const char* what;
        std::function<Datagram(EnginePair&)> make;
        ErrorKind want;
        bool to_a = false;  // delivered to A instead of B
    } cases[] = {
        {"shorter than a type field",
         [](EnginePair&) {
             // Three bytes, one short of the four-byte type field.
             return Datagram{4, 0, 0};
         },
         ErrorKind::IncorrectPacketLength},
        {"initiation one byte short",
         [](EnginePair&) {
             // Right type but one byte short of an initiation, so the length check fails before
             // anything else is read.
             Datagram d(kInitiationSize - 1, 0);
             d[0] = kTypeInitiation;
             return d;
         },
         ErrorKind::IncorrectPacketLength},
        {"transport shorter than a keep-alive",
         [](EnginePair& p) {
             auto d = data_from_a(p);
             d.resize(kKeepaliveSize - 1);
             return d;
         },
         ErrorKind::IncorrectPacketLength},
        {"unknown type", [](EnginePair&) { return Datagram(kKeepaliveSize, 9); },
         ErrorKind::WrongPacketType},
        {"reserved bytes set",
         [](EnginePair& p) {
             auto d = data_from_a(p);
             // Byte 2 is one of the three reserved bytes after the type, which must be zero.
             d[2] = 1;
             return d;
         },
         ErrorKind::WrongPacketType},
        {"wrong receiver index",
         [](EnginePair& p) {
             auto d = data_from_a(p);
             // Flipping bits in the receiver index makes it name no session on B.
             d[kTransportReceiverOffset] ^= 0x5a;
             return d;
         },
         ErrorKind::WrongIndex},
        {"bad mac1 on an initiation",
         [](EnginePair& p) {
             auto d = bytes_of(p.a->format_handshake_initiation(p.buf_a, true));
             d[kInitiationMac1Offset] ^= 1;
             return d;
         },
         ErrorKind::InvalidMac},
        {"bad mac1 on a response",
         [](EnginePair& p) {
             auto init = bytes_of(p.a->format_handshake_initiation(p.buf_a, true));
             auto d = bytes_of(p.b->decapsulate(p.a_ip, init, p.buf_b));
             // Corrupts mac1 of B's response; this case is delivered to A, which has the
             // initiation in flight.
             d[kResponseMac1Offset + 3] ^= 1;
             return d;
         },
         ErrorKind::InvalidMac, true},
        {"bad AEAD tag",
         [](EnginePair& p) {
             auto d = data_from_a(p);
             // Flipping a bit of the last byte breaks the tag while leaving the header and counter
             // intact.
             d.back() ^= 0x80;
             return d;
         },
         ErrorKind::InvalidAeadTag},
        {"replayed counter",
         [](EnginePair& p) {
             auto d = data_from_a(p);
             EXPECT_EQ(p.b->decapsulate(p.a_ip, d, p.buf_b).kind, Result::Kind::WriteToTunnelV4);
             return d;
         },
         ErrorKind::DuplicateCounter},
        {"counter older than the window",
         [](EnginePair& p) {
             auto old = data_from_a(p);
             // kReplayWindowSize + 1 newer messages raise the highest counter to old +
             // kReplayWindowSize + 1, which puts the old counter beyond the window.
             for (std::size_t i = 0; i <= kReplayWindowSize; ++i) {
                 auto d = data_from_a(p);
                 p.b->decapsulate(p.a_ip, d, p.buf_b);
             }
             return old;
         },
         ErrorKind::InvalidCounter},
        {"initiation with an old time stamp",
         [](EnginePair& p) {
             auto d = bytes_of(p.a->format_handshake_initiation(p.buf_a, true));
             // B accepts the initiation once; the second time, the same time stamp is not newer
             // than the last one seen.
             EXPECT_EQ(p.b->decapsulate(p.a_ip, d, p.buf_b).kind, Result::Kind::WriteToNetwork);
             return d;
         },
         ErrorKind::WrongTai64nTimestamp},
        {"initiation from a key that is not the peer's",
         [](EnginePair& p) {
             // An engine built from another private key with B as its peer, so its initiation does
             // not come from A's key.
             auto stranger = p.make(filled_key(0x33), public_key_of(p.b_private), {}, {}, 9);
             return bytes_of(stranger->format_handshake_initiation(p.buf_a, false));
         },
         ErrorKind::WrongKey},
        {"response without an initiation in flight",
         [](EnginePair& p) {
             // B's own initiation, answered by A, arrives at B a second time.
             auto init = bytes_of(p.b->format_handshake_initiation(p.buf_b, true));
             auto resp = bytes_of(p.a->decapsulate(p.b_ip, init, p.buf_a));
             // B accepts the response once and answers it; the same response again finds no
             // initiation in flight.
             EXPECT_EQ(p.b->decapsulate(p.a_ip, resp, p.buf_b).kind, Result::Kind::WriteToNetwork);
             return resp;
         },
         ErrorKind::UnexpectedPacket},
        {"forged cookie reply",
         [](EnginePair&) {
             // An all-zero cookie reply fails to open as an AEAD.
             Datagram d(kCookieReplySize, 0);
             d[0] = kTypeCookieReply;
             return d;
         },
         ErrorKind::InvalidAeadTag},
        {"payload that is not an IP packet",
         [](EnginePair& p) {
             // A seals the junk as it is; B finds out only after opening that the payload is not
             // an IP packet.
             Datagram junk(40, 0x00);
             return bytes_of(p.a->encapsulate(junk, p.buf_a));
         },
         ErrorKind::InvalidPacket},
        {"IPv4 length beyond the payload",
         [](EnginePair& p) {
             auto packet = ipv4_packet(40);
             // Byte 3 is the low byte of the IPv4 total length, and 200 claims more bytes than the
             // 40-byte packet has.
             packet[3] = 200;
             return bytes_of(p.a->encapsulate(packet, p.buf_a));
         },
         ErrorKind::InvalidPacket},
    };
    for (const auto& c : cases) {
        EnginePair p;
        p.handshake();
        p.clock.advance(std::chrono::milliseconds(1));  // room for a newer initiation
        Datagram d = c.make(p);
        Result r =
            c.to_a ? p.a->decapsulate(p.b_ip, d, p.buf_a) : p.b->decapsulate(p.a_ip, d, p.buf_b);
        EXPECT_EQ(r.kind, Result::Kind::Err) << c.what;
        EXPECT_EQ(error_name(r.error), error_name(c.want)) << c.what;
    }
}

TEST(EngineErrors, SmallBuffersAreRefusedNotOverrun) {
    EnginePair p;
    // One byte too small for an initiation, tried before any handshake.
    std::array<std::uint8_t, kInitiationSize - 1> small{};
    EXPECT_EQ(p.a->format_handshake_initiation(small, false).error,
              ErrorKind::DestinationBufferTooSmall);
    p.handshake();
    const auto packet = ipv4_packet(100);
    // There is room for the header and tag but not for the padding, since 100 pads to 112.
    std::array<std::uint8_t, 100 + kTransportOverhead> tight{};  // no room for the padding
    Result r = p.a->encapsulate(packet, tight);
    EXPECT_EQ(r.kind, Result::Kind::Err);
    EXPECT_EQ(r.error, ErrorKind::DestinationBufferTooSmall);

    auto d = p.a->encapsulate(packet, p.buf_a);
    std::vector<std::uint8_t> wire(d.packet.begin(), d.packet.end());
    // 64 bytes cannot hold the 112-byte padded plaintext, so B refuses before opening.
    std::array<std::uint8_t, 64> short_out{};
    EXPECT_EQ(p.b->decapsulate(p.a_ip, wire, short_out).error,
              ErrorKind::DestinationBufferTooSmall);
    // The counter was not used up by the refusal.
    EXPECT_EQ(p.b->decapsulate(p.a_ip, wire, p.buf_b).kind, Result::Kind::WriteToTunnelV4);
}

TEST(EngineErrors, CreationRefusesBadKeys) {
    const Key good = random_private_key();
    struct Case {
        const char* what;
        Key priv;
        Key peer;
    } cases[] = {
        {"zero private key", Key{}, public_key_of(good)},
        {"peer key zero", good, Key{}},
        {"peer key of order 8", good,
         testing::array_from_hex<32>(
             "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800")},
    };
    // Each bad pair must fail creation, and the last check shows that a random valid pair passes.
    for (const auto& c : cases)
        EXPECT_FALSE(Engine::create({c.priv, c.peer}).has_value()) << c.what;
    EXPECT_TRUE(Engine::create({good, public_key_of(random_private_key())}).has_value());
}

}  // namespace
}  // namespace qorb::wgengine

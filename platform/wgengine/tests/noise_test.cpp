// Known answers for the primitives and one handshake stepped by hand on both sides, compared
// with an independent reference (reference_handshake.py).
#include <gtest/gtest.h>

#include "platform/wgengine/cookie.hpp"
#include "platform/wgengine/handshake.hpp"
#include "platform/wgengine/session.hpp"
#include "platform/wgengine/tests/noise_vectors.hpp"
#include "platform/wgengine/tests/test_kit.hpp"

namespace qorb::wgengine {
namespace {

using namespace testing;
namespace v = vectors;

// Each primitive gets fixed inputs, and its hex output is compared with the reference's value. The
// cases share one table, and `what` names the primitive that diverged.
TEST(NoisePrimitives, HmacKdfAndMacMatchTheReference) {
    // One chain key (32 bytes of 0x11) and one input feed kdf1, kdf2 and kdf3. Their outputs can
    // then be compared with each other as well as with the reference.
    const Key ck = filled_key(0x11);
    const auto in = as_bytes("in");
    const auto [k2a, k2b] = kdf2(ck, in);
    const auto k3 = kdf3(ck, in);
    // 32 hex digits parse to 16 bytes of 0x22, which form the MAC key.
    const auto mac_key = from_hex(std::string(32, '2'));
    struct Case {
        const char* what;
        std::string got;
        std::string_view want;
    } cases[] = {
        {"hmac", to_hex(hmac(from_hex(v::kHmacKey), {from_hex(v::kHmacInput)})), v::kHmacOut},
        {"kdf1", to_hex(kdf1(ck, in)), v::kKdf1Out0},
        {"kdf2[0]", to_hex(k2a), v::kKdf2Out0},
        {"kdf2[1]", to_hex(k2b), v::kKdf2Out1},
        {"kdf3[0]", to_hex(k3[0]), v::kKdf3Out0},
        {"kdf3[1]", to_hex(k3[1]), v::kKdf3Out1},
        {"kdf3[2]", to_hex(k3[2]), v::kKdf3Out2},
        {"kdf empty input", to_hex(kdf2(ck, {}).first), v::kKdfEmptyOut0},
        {"mac", to_hex(mac(mac_key, as_bytes("qorb mac input"))), v::kMacOut},
    };
    // EXPECT instead of ASSERT lets every mismatching case be reported in one run.
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// For each low-order public key, dh must report failure through its boolean result. The derived
// `out` is never inspected.
TEST(NoisePrimitives, LowOrderPublicKeysAreRefused) {
    // Points of small order on Curve25519: zero, one, and an order-8 point.
    const char* low_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
    };
    for (const char* hex : low_order) {
        Key out;
        // One fixed private key, 32 bytes of 9, is used against every listed point.
        EXPECT_FALSE(dh(out, filled_key(9), array_from_hex<32>(hex))) << hex;
    }
}

// The handshake of the reference, one message at a time: after each step both sides must
// hold the reference's chain key and hash, and the bytes on the wire must be the reference's.
TEST(NoiseHandshake, SteppedByHandMatchesTheReferenceOnBothSides) {
    // The keys are single bytes repeated, 1 to 5, matching the fixed keys of the reference
    // handshake.
    const Key si = filled_key(1), sr = filled_key(2), ei = filled_key(3), er = filled_key(4),
              psk = filled_key(5);
    StaticKeys initiator, responder;
    // Each side pairs its own private key with the other side's public key and the shared psk.
    ASSERT_TRUE(make_static_keys(initiator, si, public_key_of(sr), psk));
    ASSERT_TRUE(make_static_keys(responder, sr, public_key_of(si), psk));
    // The clock's epoch serves as `now` for add_macs and for both sessions, so nothing depends on
    // real time.
    const auto now = std::chrono::steady_clock::time_point{};
    // A fixed time stamp makes the initiation's bytes reproducible.
    const Tai64n timestamp = array_from_hex<12>("400000006553f1000000002a");

    // Message 1.
    std::array<std::uint8_t, kInitiationSize> init{};
    InitiatorHandshake ihs;
    // 0x01020304 is the initiator's index. The responder must report it back as remote_index, and
    // the sessions use it. After this call the initiator must hold the reference's step-3 chain
    // key and hash.
    ASSERT_TRUE(create_initiation(ihs, init, initiator, ei, timestamp, 0x01020304));
    EXPECT_EQ(to_hex(ihs.state.chain_key), v::kStep3Chain);
    EXPECT_EQ(to_hex(ihs.state.hash), v::kStep3Hash);
    CookieMacs to_responder(public_key_of(sr));
    // MACs are added after the state checks and before the byte comparison, because the reference
    // message carries them. They are keyed by the responder's public key.
    to_responder.add_macs(init, now);
    EXPECT_EQ(to_hex(init), v::kInitiation);

    CookieChecker responder_checker(public_key_of(sr));
    // mac1 is checked before consume_initiation, in the order a receiver would check them.
    EXPECT_TRUE(responder_checker.check_mac1(init));
    auto rhs = consume_initiation(init, responder);
    ASSERT_TRUE(rhs.has_value());
    // After message 1 the responder must reach the same chain key and hash as the initiator.
    EXPECT_EQ(to_hex(rhs->state.chain_key), v::kStep3Chain);
    EXPECT_EQ(to_hex(rhs->state.hash), v::kStep3Hash);
    EXPECT_EQ(rhs->timestamp, timestamp);
    EXPECT_EQ(rhs->remote_index, 0x01020304u);

    // Message 2.
    std::array<std::uint8_t, kResponseSize> resp{};
    // The responder answers with its own index 0xA0B0C0D0. Creating the response moves its state
    // to the step-5 values.
    ASSERT_TRUE(create_response(*rhs, resp, responder, er, 0xA0B0C0D0));
    EXPECT_EQ(to_hex(rhs->state.chain_key), v::kStep5Chain);
    EXPECT_EQ(to_hex(rhs->state.hash), v::kStep5Hash);
    CookieMacs to_initiator(public_key_of(si));
    to_initiator.add_macs(resp, now);
    EXPECT_EQ(to_hex(resp), v::kResponse);

    // consume_response yields the responder's index, which the initiator will address from now on.
    auto remote = consume_response(ihs, resp, initiator);
    ASSERT_TRUE(remote.has_value());
    EXPECT_EQ(*remote, 0xA0B0C0D0u);
    EXPECT_EQ(to_hex(ihs.state.chain_key), v::kStep5Chain);
    EXPECT_EQ(to_hex(ihs.state.hash), v::kStep5Hash);

    // Transport keys mirror each other, and the first message is the reference's.
    const auto [i_send, i_receive] = derive_transport_keys(ihs.state.chain_key, true);
    const auto [r_send, r_receive] = derive_transport_keys(rhs->state.chain_key, false);
    EXPECT_EQ(to_hex(i_send), v::kInitiatorSendKey);
    EXPECT_EQ(to_hex(i_receive), v::kInitiatorReceiveKey);
    EXPECT_EQ(r_send, i_receive);
    EXPECT_EQ(r_receive, i_send);

    // Each side passes its own index first and the peer's second, so the two constructions mirror
    // each other.
    Session initiator_session(0x01020304, 0xA0B0C0D0, i_send, i_receive, true, now);
    Session responder_session(0xA0B0C0D0, 0x01020304, r_send, r_receive, false, now);
    // 128 bytes leave room for the 20-byte packet plus the transport header and tag.
    std::array<std::uint8_t, 128> wire{}, plain{};
    auto n = initiator_session.seal(from_hex(v::kTransportPacket), wire);
    ASSERT_TRUE(n.has_value());
    // The first sealed message must equal the reference's whole datagram, byte for byte.
    EXPECT_EQ(to_hex({wire.data(), *n}), v::kTransport);
    auto m = responder_session.open({wire.data(), *n}, plain);
    ASSERT_TRUE(m.has_value());
    // Only 20 bytes are compared, because the packet is 40 hex digits long.
    EXPECT_EQ(to_hex({plain.data(), 20}), v::kTransportPacket);
}

// An initiator the responder does not know is refused with WrongKey. A single flipped bit in the
// static, timestamp or ephemeral field is refused with InvalidAeadTag.
TEST(NoiseHandshake, TamperedFieldsAreCaughtAtTheirStep) {
    const Key si = filled_key(1), sr = filled_key(2);
    StaticKeys initiator, responder, stranger;
    // `{}` gives no pre-shared key on any of the three sides.
    ASSERT_TRUE(make_static_keys(initiator, si, public_key_of(sr), {}));
    ASSERT_TRUE(make_static_keys(responder, sr, public_key_of(si), {}));
    // Knows the responder's key but is not its peer.
    ASSERT_TRUE(make_static_keys(stranger, filled_key(8), public_key_of(sr), {}));
    std::array<std::uint8_t, kInitiationSize> init{};
    InitiatorHandshake ihs;
    // The stranger addresses the responder's real public key, so the message is built for this
    // responder. The static key inside it is still not the configured peer's.
    ASSERT_TRUE(create_initiation(ihs, init, stranger, filled_key(3), {}, 1));
    EXPECT_EQ(consume_initiation(init, responder).error(), ErrorKind::WrongKey);

    struct Case {
        std::size_t offset;
        ErrorKind want;
    } cases[] = {
        {kInitiationStaticOffset + 3, ErrorKind::InvalidAeadTag},
        {kInitiationTimestampOffset + 1, ErrorKind::InvalidAeadTag},
        {kInitiationEphemeralOffset + 5, ErrorKind::InvalidAeadTag},
    };
    for (const auto& c : cases) {
        // The initiation is rebuilt every round, so only one field is damaged at a time.
        ASSERT_TRUE(create_initiation(ihs, init, initiator, filled_key(3), {}, 1));
        // Flipping the lowest bit of one byte is the smallest change that can be made.
        init[c.offset] ^= 1;
        EXPECT_EQ(consume_initiation(init, responder).error(), c.want) << c.offset;
    }
}

}  // namespace
}  // namespace qorb::wgengine

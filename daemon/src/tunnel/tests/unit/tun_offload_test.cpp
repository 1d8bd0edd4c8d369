/*
 * Tests the offload helpers against hand-worked packets: the one's-complement checksum from
 * checksum_add and checksum_finish, the 10-byte VirtioNetHeader, the Segmenter that cuts a large
 * TCP segment into packets, and the Coalescer that joins consecutive TCP segments into one framed
 * run. A simple reference checksum and a pseudo-header residue check act as independent oracles.
 * The Segmenter is driven as start, then next while remaining is nonzero, each time into a buffer
 * of largest bytes. The Coalescer is driven as add until it refuses, then take. The join test
 * closes the loop by cutting a coalesced run again and expecting the original segments back.
 */
#include "daemon/src/tunnel/tun_offload.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace qorb::daemon::tunnel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The checksum the slow, obvious way: big-endian 16-bit words, carries folded at the end.
std::uint16_t reference_checksum(const Bytes& data) {
    // The 32-bit sum holds every carry until the end, so folding once afterwards gives the same
    // result as folding after each word.
    std::uint32_t sum = 0;
    // An odd final byte is padded with zero as the low byte: {0x01} becomes the word 0x0100, whose
    // complement is 0xfeff.
    for (std::size_t i = 0; i < data.size(); i += 2)
        sum += static_cast<std::uint32_t>(data[i] << 8 | (i + 1 < data.size() ? data[i + 1] : 0));
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    // The fold can itself carry, so it repeats: 0x2fefe folds to 0xfefe + 2 = 0xff00, and the
    // complement is 0x00ff.
    return static_cast<std::uint16_t>(~sum);
}

// Reads network (big-endian) order; `at + 1` must be inside `b`.
std::uint16_t be16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]);
}
// Two adjacent big-endian halves, high half first.
std::uint32_t be32(const Bytes& b, std::size_t at) {
    return std::uint32_t{be16(b, at)} << 16 | be16(b, at + 2);
}

// A TCP packet's checksum over its pseudo-header, by the reference above; 0 when it is right.
std::uint16_t tcp_checksum_residue(const Bytes& packet, bool v4) {
    // For IPv4 the header length is the low nibble of byte 0 in 32-bit words (0x45 gives 20). For
    // IPv6 the fixed 40-byte header is assumed, with TCP directly after it.
    const std::size_t ip = v4 ? std::size_t{packet[0] & 15u} * 4 : 40;
    const std::size_t tcp_length = packet.size() - ip;
    Bytes pseudo;
    if (v4) {
        // Bytes 12 to 20 of an IPv4 header are the source and destination addresses, followed by a
        // zero byte, protocol 6 and the 16-bit TCP length.
        pseudo.assign(packet.begin() + 12, packet.begin() + 20);
        pseudo.insert(pseudo.end(), {0, 6, static_cast<std::uint8_t>(tcp_length >> 8),
                                     static_cast<std::uint8_t>(tcp_length)});
    } else {
        // Bytes 8 to 40 of an IPv6 header are the two addresses; the IPv6 pseudo-header widens the
        // length to 32 bits and puts next-header 6 in the last byte.
        pseudo.assign(packet.begin() + 8, packet.begin() + 40);
        pseudo.insert(pseudo.end(), {0, 0, static_cast<std::uint8_t>(tcp_length >> 8),
                                     static_cast<std::uint8_t>(tcp_length), 0, 0, 0, 6});
    }
    // The TCP header goes in with its checksum field as sent, so a correct checksum makes the
    // whole sum fold to 0xffff and its complement 0.
    pseudo.insert(pseudo.end(), packet.begin() + static_cast<std::ptrdiff_t>(ip), packet.end());
    return reference_checksum(pseudo);
}

// Odd and even lengths both matter, because the last odd byte must be padded as a high byte, never
// a low one.
TEST(TunOffload, ChecksumsMatchTheStandardOnesInEitherLengthParity) {
    struct Case {
        Bytes data;
        std::uint16_t want;
    } cases[] = {
        // An IPv4 header with its checksum field zeroed; the header carried b861.
        {{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
          0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7},
         0xb861},
        {{0x01}, 0xfeff},
        {{0x00, 0x01, 0xf2}, 0x0dfe},
        {{0xff, 0xff, 0xff, 0xff, 0xff}, 0x00ff},
        {{}, 0xffff},
    };
    // Each case checks the library and the reference against the same hand-worked value, so a
    // fault in the oracle cannot hide one in the code under test.
    for (const auto& c : cases) {
        EXPECT_EQ(checksum_finish(checksum_add(c.data)), c.want) << c.data.size();
        EXPECT_EQ(reference_checksum(c.data), c.want) << c.data.size();
    }
    // Long runs, where the wide accumulator carries many times.
    Bytes big(65000);
    // The pattern i * 7 + 200, truncated to a byte, keeps the words varied and mostly large, so
    // the accumulator carries repeatedly over 65000 bytes.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + 200);
    // Two even lengths and two odd lengths, one of them near the 64 KiB segment limit and one near
    // a common MTU.
    for (std::size_t n : {65000u, 64999u, 1500u, 1499u})
        EXPECT_EQ(checksum_finish(checksum_add(std::span(big.data(), n))),
                  reference_checksum(Bytes(big.begin(), big.begin() + n)))
            << n;
}

// The wire bytes are two single-byte fields, then four 16-bit fields low byte first: 0x0034 = 52
// header bytes, 0x0578 = 1400 segment size, 0x0014 = 20 where TCP starts, 0x0010 = 16 the checksum
// offset inside TCP.
TEST(TunOffload, TheVirtioNetHeaderIsTenBytesInTheMachinesOrder) {
    const Bytes wire = {0x01, 0x01, 0x34, 0x00, 0x78, 0x05, 0x14, 0x00, 0x10, 0x00};
    const VirtioNetHeader h{
        VirtioNetHeader::kNeedsChecksum, VirtioNetHeader::kGsoTcpV4, 52, 1400, 20, 16};
    EXPECT_EQ(VirtioNetHeader::parse(std::span<const std::uint8_t, 10>(wire.data(), 10)), h);
    Bytes out(10);
    h.store(std::span<std::uint8_t, 10>(out.data(), 10));
    EXPECT_EQ(out, wire);
}

// IPv4 (id 0x1234, DF) and TCP with the timestamp option (32-byte header), flags CWR PSH FIN
// ACK, then `payload` bytes counting up.
Bytes tcp_v4(std::size_t payload) {
    // Total length (bytes 2 and 3) and the IP checksum (bytes 10 and 11) start at zero; the length
    // is filled in below. The TCP flags byte 0x99 is CWR, ACK, PSH and FIN.
    Bytes p = {0x45, 0x00, 0x00, 0x00, 0x12, 0x34, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00, 10, 66, 250,
               2, 10, 66, 250, 1,
               // TCP: ports 40000 -> 5201, seq 0xfffffc00 (wraps), ack, offset 8, flags
               0x9c, 0x40, 0x14, 0x51, 0xff, 0xff, 0xfc, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x99,
               0x01, 0xf5, 0x00, 0x00, 0x00, 0x00,
               // NOP NOP timestamps
               0x01, 0x01, 0x08, 0x0a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02};
    // Payload byte i is i modulo 256, so each cut segment's data can be matched back to its offset
    // in the original.
    for (std::size_t i = 0; i < payload; ++i) p.push_back(static_cast<std::uint8_t>(i));
    // The 16-bit total length limits `payload` to below 65536 - 52.
    const auto total = static_cast<std::uint16_t>(p.size());
    p[2] = static_cast<std::uint8_t>(total >> 8);
    p[3] = static_cast<std::uint8_t>(total);
    return p;
}

// A refused start yields no segments at all.
std::vector<Bytes> segments_of(const VirtioNetHeader& h, Bytes packet) {
    Segmenter s;
    std::vector<Bytes> out;
    if (!s.start(h, packet)) return out;
    while (s.remaining()) {
        // Each buffer is sized by largest() and then trimmed to the count next() reports written.
        Bytes dst(s.largest());
        dst.resize(s.next(dst));
        out.push_back(dst);
    }
    return out;
}

// 3000 payload bytes at 1400 per segment give 1400, 1400 and 200. The sequence 0xfffffc00 + 1400
// passes 2^32 and wraps to 376, and then 376 + 1400 = 1776. The IP id counts up from 0x1234 with
// each segment.
TEST(TunOffload, ALargeTcpV4SegmentIsCutWithItsOwnHeadersAndChecksums) {
    const Bytes big = tcp_v4(3000);
    const VirtioNetHeader h{
        VirtioNetHeader::kNeedsChecksum, VirtioNetHeader::kGsoTcpV4, 52, 1400, 20, 16};
    auto segments = segments_of(h, big);
    ASSERT_EQ(segments.size(), 3u);
    struct Want {
        std::size_t size;
        std::uint16_t id;
        std::uint32_t seq;
        // CWR stays only on the first segment, while PSH and FIN move to the last; every segment
        // keeps ACK.
        std::uint8_t flags;
    } want[] = {
        {52 + 1400, 0x1234, 0xfffffc00, 0x90},        // CWR ACK
        {52 + 1400, 0x1235, 0x00000000 + 376, 0x10},  // ACK, the sequence wrapped
        {52 + 200, 0x1236, 0x00000000 + 1776, 0x19},  // PSH ACK FIN
    };
    for (std::size_t k = 0; k < segments.size(); ++k) {
        const auto& s = segments[k];
        // The IP total length at bytes 2 and 3 must match each segment's actual size.
        ASSERT_EQ(s.size(), want[k].size) << k;
        EXPECT_EQ(be16(s, 2), want[k].size) << k;
        EXPECT_EQ(be16(s, 4), want[k].id) << k;
        // A correct IPv4 header checksum makes the header's own residue 0.
        EXPECT_EQ(reference_checksum(Bytes(s.begin(), s.begin() + 20)), 0) << k;
        // Offset 24 is the sequence number (IP 20 + TCP 4), and 33 is the TCP flags byte (20 +
        // 13).
        EXPECT_EQ(be32(s, 24), want[k].seq) << k;
        EXPECT_EQ(s[33], want[k].flags) << k;
        EXPECT_EQ(tcp_checksum_residue(s, true), 0) << k;
        // Everything else in the headers is the original's, byte for byte.
        for (std::size_t i : {0u, 1u, 6u, 7u, 8u, 9u})
            EXPECT_EQ(s[i], big[i]) << k << " ip byte " << i;
        // Addresses and ports.
        EXPECT_TRUE(std::equal(s.begin() + 12, s.begin() + 24, big.begin() + 12)) << k;
        // Acknowledgement number and the data-offset byte, up to the flags.
        EXPECT_TRUE(std::equal(s.begin() + 28, s.begin() + 33, big.begin() + 28)) << k;
        // Window; the TCP checksum at 36 and 37 is skipped because it differs per segment.
        EXPECT_TRUE(std::equal(s.begin() + 34, s.begin() + 36, big.begin() + 34)) << k;
        // Urgent pointer and the timestamp option.
        EXPECT_TRUE(std::equal(s.begin() + 38, s.begin() + 52, big.begin() + 38)) << k;
        // Segment k carries the original payload from offset k * 1400.
        EXPECT_TRUE(std::equal(s.begin() + 52, s.end(),
                               big.begin() + 52 + static_cast<std::ptrdiff_t>(k * 1400)))
            << k;
    }

    // The three headers byte for byte (IP and TCP checksums included), as worked out apart.
    const Bytes headers[] = {
        {0x45, 0x00, 0x05, 0xac, 0x12, 0x34, 0x40, 0x00, 0x40, 0x06, 0x1a, 0x90, 0x0a,
         0x42, 0xfa, 0x02, 0x0a, 0x42, 0xfa, 0x01, 0x9c, 0x40, 0x14, 0x51, 0xff, 0xff,
         0xfc, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x90, 0x01, 0xf5, 0x06, 0x56, 0x00,
         0x00, 0x01, 0x01, 0x08, 0x0a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02},
        {0x45, 0x00, 0x05, 0xac, 0x12, 0x35, 0x40, 0x00, 0x40, 0x06, 0x1a, 0x8f, 0x0a,
         0x42, 0xfa, 0x02, 0x0a, 0x42, 0xfa, 0x01, 0x9c, 0x40, 0x14, 0x51, 0x00, 0x00,
         0x01, 0x78, 0x00, 0x00, 0x10, 0x00, 0x80, 0x10, 0x01, 0xf5, 0xc5, 0x22, 0x00,
         0x00, 0x01, 0x01, 0x08, 0x0a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02},
        {0x45, 0x00, 0x00, 0xfc, 0x12, 0x36, 0x40, 0x00, 0x40, 0x06, 0x1f, 0x3e, 0x0a,
         0x42, 0xfa, 0x02, 0x0a, 0x42, 0xfa, 0x01, 0x9c, 0x40, 0x14, 0x51, 0x00, 0x00,
         0x06, 0xf0, 0x00, 0x00, 0x10, 0x00, 0x80, 0x19, 0x01, 0xf5, 0x0e, 0xf2, 0x00,
         0x00, 0x01, 0x01, 0x08, 0x0a, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02},
    };
    // Each segment's first 52 bytes are compared against its expected header.
    for (std::size_t k = 0; k < segments.size(); ++k)
        EXPECT_EQ(Bytes(segments[k].begin(), segments[k].begin() + 52), headers[k]) << k;
}

// The IPv6 header has next header 6 and hop limit 64; its payload length at bytes 4 and 5 counts
// the TCP header but not the 40-byte IP header.
TEST(TunOffload, ALargeTcpV6SegmentIsCutWithItsPayloadLengths) {
    Bytes v4 = tcp_v4(2500);
    Bytes p = {0x60, 0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x40};
    // The two addresses differ only in their final byte.
    for (int i = 0; i < 16; ++i) p.push_back(static_cast<std::uint8_t>(0xfd + (i == 15 ? 1 : 0)));
    for (int i = 0; i < 16; ++i) p.push_back(static_cast<std::uint8_t>(0xfd + (i == 15 ? 2 : 0)));
    // The TCP header and payload are reused from the IPv4 builder, minus its 20-byte IP header, so
    // the 72-byte header length is 40 + 32.
    p.insert(p.end(), v4.begin() + 20, v4.end());
    const auto payload_length = static_cast<std::uint16_t>(p.size() - 40);
    p[4] = static_cast<std::uint8_t>(payload_length >> 8);
    p[5] = static_cast<std::uint8_t>(payload_length);
    const VirtioNetHeader h{
        VirtioNetHeader::kNeedsChecksum, VirtioNetHeader::kGsoTcpV6, 72, 1300, 40, 16};
    auto segments = segments_of(h, p);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].size(), 72u + 1300);
    EXPECT_EQ(segments[1].size(), 72u + 1200);
    // 2500 bytes at 1300 per segment give 1300 and 1200, and each payload length adds the 32-byte
    // TCP header.
    EXPECT_EQ(be16(segments[0], 4), 32 + 1300);
    EXPECT_EQ(be16(segments[1], 4), 32 + 1200);
    // Offset 44 is 40 + 4; the unsigned sum wraps modulo 2^32 exactly as the sequence number does.
    EXPECT_EQ(be32(segments[1], 44), 0xfffffc00u + 1300);
    for (const auto& s : segments) EXPECT_EQ(tcp_checksum_residue(s, false), 0);
}

// UDP has no segmentation here; the header only asks for the checksum at offset 6 of the header
// that starts at byte 20.
TEST(TunOffload, AChecksumLeftToTheDeviceIsCompletedAndOtherPacketsPassAsTheyAre) {
    // UDP over IPv4, checksum field seeded with the pseudo-header's folded sum as the system
    // leaves it.
    Bytes p = {0x45, 0,  0,   36, 0,   0,   0x40, 0,   64,   17,   0,    0,
               10,   66, 250, 2,  10,  66,  250,  1,   0x30, 0x39, 0x00, 0x35,
               0x00, 16, 0,   0,  'q', 'o', 'r',  'b', 'd',  'a',  't',  'a'};
    Bytes pseudo = {10, 66, 250, 2, 10, 66, 250, 1, 0, 17, 0, 16};
    // The reference returns a complement, so complementing it again gives the folded pseudo-header
    // sum uncomplemented, which is how the field is seeded.
    const std::uint16_t seed = static_cast<std::uint16_t>(~reference_checksum(pseudo));
    // Bytes 26 and 27 are the UDP checksum field, 20 + 6.
    p[26] = static_cast<std::uint8_t>(seed >> 8);
    p[27] = static_cast<std::uint8_t>(seed);
    const VirtioNetHeader h{
        VirtioNetHeader::kNeedsChecksum, VirtioNetHeader::kGsoNone, 0, 0, 20, 6};
    auto out = segments_of(h, p);
    ASSERT_EQ(out.size(), 1u);
    // The completed datagram, preceded by its pseudo-header, must fold to a residue of 0.
    Bytes whole = pseudo;
    whole.insert(whole.end(), out[0].begin() + 20, out[0].end());
    EXPECT_EQ(reference_checksum(whole), 0);

    // A default header asks for nothing, so the packet must come back byte for byte.
    auto plain = segments_of({}, p);
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0], p);
}

// Each case's text names why its header does not fit its packet.
TEST(TunOffload, SegmentsItCannotCutAreRefused) {
    Segmenter s;
    Bytes tcp = tcp_v4(3000);
    // Byte 9 is the IPv4 protocol; 17 makes the same bytes UDP.
    Bytes udp = tcp;
    udp[9] = 17;
    // 30 bytes hold the 20-byte IP header but only 10 bytes of TCP.
    Bytes short_tcp(tcp.begin(), tcp.begin() + 30);
    struct Case {
        const char* what;
        VirtioNetHeader header;
        Bytes packet;
    } cases[] = {
        {"UDP segmentation was never offered", {0, 3, 52, 1400, 0, 0}, tcp},
        {"not TCP inside", {0, VirtioNetHeader::kGsoTcpV4, 52, 1400, 0, 0}, udp},
        {"no segment size", {0, VirtioNetHeader::kGsoTcpV4, 52, 0, 0, 0}, tcp},
        {"TCP header cut short", {0, VirtioNetHeader::kGsoTcpV4, 52, 1400, 0, 0}, short_tcp},
        {"IPv6 kind on an IPv4 packet", {0, VirtioNetHeader::kGsoTcpV6, 52, 1400, 0, 0}, tcp},
        {"checksum field beyond the end",
         {VirtioNetHeader::kNeedsChecksum, 0, 0, 0, 3040, 16},
         tcp},
    };
    // One Segmenter is reused, and each case is judged on its own start call. In the last case the
    // field at 3040 + 16 would reach 3058 in a 3052-byte packet.
    for (auto& c : cases) EXPECT_FALSE(s.start(c.header, c.packet)) << c.what;
}

// The segments of a PSH ACK data segment of `payload` bytes, cut at 1400.
std::vector<Bytes> data_segments(std::size_t payload) {
    Bytes big = tcp_v4(payload);
    big[33] = 0x18;
    return segments_of({0, VirtioNetHeader::kGsoTcpV4, 52, 1400, 0, 0}, big);
}

// The three segments join into one frame: a 10-byte virtio-net header, the first segment's 52
// header bytes and all 3000 payload bytes.
TEST(TunOffload, SegmentsOfOneFlowAreJoinedIntoOneTheSystemCutsBackTheSame) {
    auto segments = data_segments(3000);
    ASSERT_EQ(segments.size(), 3u);
    Coalescer c;
    for (const auto& s : segments) ASSERT_TRUE(c.add(s));
    auto frame = c.take();
    EXPECT_TRUE(c.empty());
    ASSERT_EQ(frame.size(), 10u + 52 + 3000);
    const Bytes header(frame.begin(), frame.begin() + 10);
    const VirtioNetHeader want{
        VirtioNetHeader::kNeedsChecksum, VirtioNetHeader::kGsoTcpV4, 52, 1400, 20, 16};
    EXPECT_EQ(VirtioNetHeader::parse(std::span<const std::uint8_t, 10>(header.data(), 10)), want);
    const Bytes run(frame.begin() + 10, frame.end());
    // The joined IP length 3052 is 52 + 3000, and the IP header checksum is recomputed for it.
    EXPECT_EQ(be16(run, 2), 3052);
    EXPECT_EQ(reference_checksum(Bytes(run.begin(), run.begin() + 20)), 0);
    // The TCP checksum field holds the pseudo-header's sum for the system to complete.
    const Bytes pseudo = {10, 66, 250, 2, 10, 66, 250, 1, 0, 6, 0x0b, 0xd8};
    // Offset 36 is the TCP checksum (20 + 16). The run's header asks the system to complete it, so
    // the field holds the folded pseudo-header sum, as in the UDP case.
    EXPECT_EQ(be16(run, 36), static_cast<std::uint16_t>(~reference_checksum(pseudo)));
    EXPECT_EQ(run[33], 0x18) << "the run ends with the last segment's PSH";

    // Cut again as the system would, the run gives back exactly the packets it was made of.
    Bytes whole(run);
    EXPECT_EQ(segments_of(want, whole), segments);
}

TEST(TunOffload, OnlyTheNextSegmentOfTheSameFlowJoins) {
    // 4200 = 3 * 1400, so no segment is short and only the last carries PSH.
    auto segments = data_segments(4200);  // three full segments, the last with PSH
    ASSERT_EQ(segments.size(), 3u);
    // Copies one segment (the second by default) with a single byte replaced.
    auto changed = [&](std::size_t at, std::uint8_t value, std::size_t segment = 1) {
        Bytes b = segments[segment];
        b[at] = value;
        return b;
    };
    // The second segment cut to 700 bytes, and a full one that starts where it ends.
    Bytes shorter(segments[1].begin(), segments[1].begin() + 52 + 700);
    shorter[2] = static_cast<std::uint8_t>((52 + 700) >> 8);
    shorter[3] = static_cast<std::uint8_t>(52 + 700);
    Bytes after_shorter = segments[1];
    // The following segment starts exactly where the short one ends, so only its shortness can
    // refuse it.
    const std::uint32_t sequence = be32(shorter, 24) + 700;
    for (int i = 0; i < 4; ++i)
        after_shorter[24 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
    struct Case {
        const char* what;
        std::vector<Bytes> before;
        Bytes packet;
    } cases[] = {
        {"a gap in the sequence", {segments[0]}, segments[2]},
        {"another port", {segments[0]}, changed(21, 0x99)},
        {"another window", {segments[0]}, changed(35, 0x00)},
        {"another time stamp", {segments[0]}, changed(51, 0x03)},
        {"another TTL", {segments[0]}, changed(8, 0x3f)},
        {"a SYN", {segments[0]}, changed(33, 0x12)},
        {"anything after PSH", {segments[0], segments[1], segments[2]}, segments[0]},
        {"anything after a shorter segment", {segments[0], shorter}, after_shorter},
    };
    for (const auto& c : cases) {
        // A fresh Coalescer for each case, so no run carries over between them.
        Coalescer k;
        for (const auto& b : c.before) ASSERT_TRUE(k.add(b)) << c.what;
        EXPECT_FALSE(k.add(c.packet)) << c.what;
    }
    // Packets that never start a run: not IPv4 TCP data.
    Bytes v6(60, 0);
    v6[0] = 0x60;
    Bytes pure_ack(segments[0].begin(), segments[0].begin() + 52);
    pure_ack[2] = 0;
    pure_ack[3] = 52;
    for (const auto& b : {v6, pure_ack}) EXPECT_FALSE(Coalescer().add(b));
}

// A run of one packet is written with an all-zero virtio-net header, which asks nothing of the
// system, followed by the packet unchanged.
TEST(TunOffload, ASinglePacketIsWrittenAsItIs) {
    auto segments = data_segments(1000);
    ASSERT_EQ(segments.size(), 1u);
    Coalescer c;
    ASSERT_TRUE(c.add(segments[0]));
    auto frame = c.take();
    Bytes want(10, 0);
    want.insert(want.end(), segments[0].begin(), segments[0].end());
    EXPECT_EQ(Bytes(frame.begin(), frame.end()), want);
}

}  // namespace
}  // namespace qorb::daemon::tunnel

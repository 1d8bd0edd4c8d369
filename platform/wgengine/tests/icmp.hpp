/*
 * Builds and reads the one packet shape the interop tests use: an IPv4 header of 20 bytes with no
 * options, then an 8-byte ICMP echo header and payload. icmp_echo fills both headers and their
 * checksums; parse_echo turns such a packet back into an Echo.
 */
#pragma once
// Hand-built IPv4 ICMP echo packets for the interop tests.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace qorb::wgengine::testing {

using Ipv4 = std::array<std::uint8_t, 4>;

// Adds big-endian 16-bit words, folds the carries back in and inverts the sum. A trailing odd byte
// counts as a high byte: 00 01 ff sums to 0x0001 + 0xff00 = 0xff01, giving 0x00fe.
inline std::uint16_t internet_checksum(std::span<const std::uint8_t> data) {
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) sum += data[i] << 8 | data[i + 1];
    if (data.size() % 2) sum += data.back() << 8;
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

inline void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

// type 8: echo request, type 0: echo reply.
inline std::vector<std::uint8_t> icmp_echo(Ipv4 src, Ipv4 dst, std::uint8_t type, std::uint16_t id,
                                           std::uint16_t seq,
                                           std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> p(20 + 8 + payload.size(), 0);
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint16_t>(p.size()));
    p[8] = 64;  // TTL
    p[9] = 1;   // ICMP
    std::copy(src.begin(), src.end(), &p[12]);
    std::copy(dst.begin(), dst.end(), &p[16]);
    // The IP checksum field is still zero here, which the sum needs, and every other header byte
    // is already set.
    put16(&p[10], internet_checksum({p.data(), 20}));
    std::uint8_t* icmp = &p[20];
    icmp[0] = type;
    put16(icmp + 4, id);
    put16(icmp + 6, seq);
    std::copy(payload.begin(), payload.end(), icmp + 8);
    // Last step, so it covers the id, seq and payload.
    put16(icmp + 2, internet_checksum({icmp, 8 + payload.size()}));
    return p;
}

struct Echo {
    Ipv4 src, dst;
    std::uint8_t type;
    std::uint16_t id, seq;
    std::vector<std::uint8_t> payload;
};

inline std::optional<Echo> parse_echo(std::span<const std::uint8_t> p) {
    // Checksums and the length field are not checked; the payload is every byte after 28.
    if (p.size() < 28 || p[0] != 0x45 || p[9] != 1) return std::nullopt;
    const std::uint8_t* icmp = &p[20];
    if (icmp[0] != 0 && icmp[0] != 8) return std::nullopt;
    Echo e;
    std::copy_n(&p[12], 4, e.src.begin());
    std::copy_n(&p[16], 4, e.dst.begin());
    e.type = icmp[0];
    e.id = static_cast<std::uint16_t>(icmp[4] << 8 | icmp[5]);
    e.seq = static_cast<std::uint16_t>(icmp[6] << 8 | icmp[7]);
    e.payload.assign(p.begin() + 28, p.end());
    return e;
}

}  // namespace qorb::wgengine::testing

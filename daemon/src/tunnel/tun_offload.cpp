/*
 * Carries out in software what a TUN device's offloads leave undone, working on buffers only. On
 * reads, Segmenter::start checks a packet and its virtio-net header, then either completes a
 * pending checksum or works out how many segments a large TCP packet yields. remaining() and
 * next() then write those segments one by one, each with its own lengths, IP id, sequence number,
 * flags and checksums. On writes, Coalescer::add joins consecutive TCP/IPv4 segments of one flow
 * into a held run, and take() puts the virtio-net header in front that asks the system to cut it
 * again.
 */
#include "daemon/src/tunnel/tun_offload.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace qorb::daemon::tunnel {
namespace {

constexpr std::uint8_t kProtocolTcp = 6;
constexpr std::size_t kIpv4MinHeader = 20, kIpv6Header = 40, kTcpMinHeader = 20;
constexpr std::size_t kTcpSequence = 4, kTcpFlags = 13, kTcpChecksum = 16;
constexpr std::uint8_t kFin = 0x01, kPsh = 0x08, kCwr = 0x80;

std::uint16_t load_be16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}
void store_be16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
std::uint32_t load_be32(const std::uint8_t* p) {
    return std::uint32_t{load_be16(p)} << 16 | load_be16(p + 2);
}
void store_be32(std::uint8_t* p, std::uint32_t v) {
    store_be16(p, static_cast<std::uint16_t>(v >> 16));
    store_be16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint16_t load_native16(const std::uint8_t* p) {
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
void store_native16(std::uint8_t* p, std::uint16_t v) {
    std::memcpy(p, &v, 2);
}

// The TCP pseudo-header's part of the checksum: addresses, protocol and TCP length.
std::uint64_t pseudo_header_sum(const std::uint8_t* ip, bool v4, std::size_t tcp_length) {
    // For IPv4 it takes source and destination (bytes 12 to 19), a zero byte, the protocol and a
    // 16-bit length: 12 bytes. For IPv6 it takes both 128-bit addresses from byte 8 on, then a
    // 32-bit length, three zeros and the next-header value.
    std::array<std::uint8_t, 40> pseudo{};
    std::size_t n;
    if (v4) {
        std::memcpy(pseudo.data(), ip + 12, 8);
        pseudo[9] = kProtocolTcp;
        store_be16(pseudo.data() + 10, static_cast<std::uint16_t>(tcp_length));
        n = 12;
    } else {
        std::memcpy(pseudo.data(), ip + 8, 32);
        // The upper-layer length (32 bits) and the next header; both fit in the last eight bytes.
        std::array<std::uint8_t, 8> tail{};
        store_be32(tail.data(), static_cast<std::uint32_t>(tcp_length));
        tail[7] = kProtocolTcp;
        return checksum_add(tail, checksum_add(std::span(pseudo.data(), 32)));
    }
    return checksum_add(std::span(pseudo.data(), n));
}

}  // namespace

// Two single bytes, then four 16-bit fields at offsets 2, 4, 6 and 8, read without byte swapping.
VirtioNetHeader VirtioNetHeader::parse(std::span<const std::uint8_t, kVirtioNetHeaderSize> b) {
    return {b[0],
            b[1],
            load_native16(&b[2]),
            load_native16(&b[4]),
            load_native16(&b[6]),
            load_native16(&b[8])};
}

void VirtioNetHeader::store(std::span<std::uint8_t, kVirtioNetHeaderSize> b) const {
    b[0] = flags;
    b[1] = gso_type;
    store_native16(&b[2], header_size);
    store_native16(&b[4], gso_size);
    store_native16(&b[6], checksum_start);
    store_native16(&b[8], checksum_offset);
}

// Summed in the machine's order, 32 bits at a time into a wide accumulator: the ones'
// complement sum is the same in either byte order up to a final swap (RFC 1071).
std::uint64_t checksum_add(std::span<const std::uint8_t> bytes, std::uint64_t sum) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();
    // On a little-endian machine the bytes 0x45 0x00 add 0x0045; checksum_finish swaps the folded
    // result back. An odd last byte counts as if a zero byte followed it.
    for (; n >= 4; n -= 4, p += 4) {
        std::uint32_t w;
        std::memcpy(&w, p, 4);
        sum += w;
    }
    if (n >= 2) {
        sum += load_native16(p);
        p += 2;
        n -= 2;
    }
    if (n == 1) {
        const std::uint8_t last[2] = {*p, 0};
        sum += load_native16(last);
    }
    return sum;
}

std::uint16_t checksum_finish(std::uint64_t sum) {
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    auto folded = static_cast<std::uint16_t>(~sum);
    if constexpr (std::endian::native == std::endian::little)
        folded = static_cast<std::uint16_t>(folded >> 8 | folded << 8);
    return folded;
}

bool Segmenter::start(const VirtioNetHeader& header, std::span<std::uint8_t> packet) {
    packet_ = packet;
    next_ = 0;
    count_ = 0;
    // The ECN bit does not change how a packet is cut, so it is masked off before the type is
    // checked.
    const std::uint8_t type = header.gso_type & ~VirtioNetHeader::kGsoEcn;
    if (type == VirtioNetHeader::kGsoNone) {
        if (header.flags & VirtioNetHeader::kNeedsChecksum) {
            // The field holds the pseudo-header's sum; the rest is ours to add.
            const std::size_t start = header.checksum_start;
            const std::size_t field = start + header.checksum_offset;
            // The sum runs from checksum_start to the end, including the field itself, which
            // already holds the pseudo-header sum. A field lying past the packet refuses it.
            if (field + 2 > packet.size()) return false;
            const std::uint64_t sum = checksum_add(packet.subspan(start));
            store_be16(packet.data() + field, checksum_finish(sum));
        }
        segment_ = 0;
        count_ = 1;
        return true;
    }
    v4_ = type == VirtioNetHeader::kGsoTcpV4;
    if (!v4_ && type != VirtioNetHeader::kGsoTcpV6) return false;
    if (packet.size() < kIpv4MinHeader || header.gso_size == 0) return false;
    const std::uint8_t* ip = packet.data();
    if (v4_) {
        // The header length is the low nibble in 32-bit words, so 0x45 gives 20 bytes.
        ip_size_ = std::size_t{ip[0]} % 16 * 4;
        if (ip[0] >> 4 != 4 || ip_size_ < kIpv4MinHeader || ip[9] != kProtocolTcp) return false;
    } else {
        ip_size_ = kIpv6Header;
        // IPv6 is taken as a fixed 40-byte header directly followed by TCP, so its next-header
        // byte must be TCP.
        if (ip[0] >> 4 != 6 || packet.size() < kIpv6Header || ip[6] != kProtocolTcp) return false;
    }
    if (packet.size() < ip_size_ + kTcpMinHeader) return false;
    // The TCP data offset is the high nibble of byte 12, in 32-bit words. 0x80 gives 32 bytes, so
    // with 20 bytes of IPv4, headers_ is 52.
    headers_ = ip_size_ + std::size_t{ip[ip_size_ + 12]} / 16 * 4;
    if (headers_ < ip_size_ + kTcpMinHeader || headers_ > packet.size()) return false;
    segment_ = header.gso_size;
    const std::size_t payload = packet.size() - headers_;
    // Payload is rounded up to whole segments: 3000 bytes at 1448 give 3 packets of 1448, 1448 and
    // 104. A packet without payload still gives one.
    count_ = payload == 0 ? 1 : (payload + segment_ - 1) / segment_;
    return true;
}

std::size_t Segmenter::next(std::span<std::uint8_t> dst) {
    const std::size_t k = next_++;
    // dst must hold packet_.size(), which is what largest() reports here.
    if (segment_ == 0) {
        std::memcpy(dst.data(), packet_.data(), packet_.size());
        return packet_.size();
    }
    const std::size_t offset = k * segment_;
    // The last segment takes what is left: 104 bytes at offset 2896 in the example above.
    const std::size_t length = std::min(segment_, packet_.size() - headers_ - offset);
    const std::size_t total = headers_ + length;
    std::uint8_t* ip = dst.data();
    std::memcpy(ip, packet_.data(), headers_);
    std::memcpy(ip + headers_, packet_.data() + headers_ + offset, length);
    if (v4_) {
        store_be16(ip + 2, static_cast<std::uint16_t>(total));
        // Each segment's IP id is the first one's plus its index, wrapping at 16 bits. The header
        // checksum is zeroed before summing so its old value does not count.
        store_be16(ip + 4, static_cast<std::uint16_t>(load_be16(ip + 4) + k));
        store_be16(ip + 10, 0);
        store_be16(ip + 10, checksum_finish(checksum_add(std::span(ip, ip_size_))));
    } else {
        store_be16(ip + 4, static_cast<std::uint16_t>(total - kIpv6Header));
    }
    std::uint8_t* tcp = ip + ip_size_;
    store_be32(tcp + kTcpSequence,
               load_be32(tcp + kTcpSequence) + static_cast<std::uint32_t>(offset));
    // FIN and PSH belong to the last packet, CWR to the first.
    if (k + 1 != count_) tcp[kTcpFlags] &= static_cast<std::uint8_t>(~(kFin | kPsh));
    if (k != 0) tcp[kTcpFlags] &= static_cast<std::uint8_t>(~kCwr);
    // The field must be zero while the segment is summed with its pseudo-header.
    store_be16(tcp + kTcpChecksum, 0);
    const std::size_t tcp_length = total - ip_size_;
    const std::uint64_t sum =
        checksum_add(std::span(tcp, tcp_length), pseudo_header_sum(ip, v4_, tcp_length));
    store_be16(tcp + kTcpChecksum, checksum_finish(sum));
    return total;
}

namespace {

constexpr std::uint8_t kAck = 0x10;
constexpr std::size_t kMaxRun = 65535;  // an IPv4 total length

// Where two packets of one run may differ: IP total length, id and checksum; TCP sequence
// number, PSH and checksum. Everything else in their headers must be equal.
bool same_flow(const std::uint8_t* a, const std::uint8_t* b, std::size_t headers) {
    // Compares version to TOS, flags and fragment to protocol, addresses and ports, then
    // acknowledgement and data offset. It also compares flags except PSH, window, urgent pointer
    // and options. Both buffers must hold at least headers bytes.
    constexpr std::size_t tcp = kIpv4MinHeader;
    auto equal = [&](std::size_t from, std::size_t to) {
        return std::memcmp(a + from, b + from, to - from) == 0;
    };
    return equal(0, 2) && equal(6, 10) && equal(12, tcp + 4) && equal(tcp + 8, tcp + 13) &&
           (a[tcp + 13] & ~kPsh) == (b[tcp + 13] & ~kPsh) && equal(tcp + 14, tcp + 16) &&
           equal(tcp + 18, headers);
}

}  // namespace

// Room for the header plus the largest IPv4 packet, so a run never outgrows the buffer.
Coalescer::Coalescer() : buffer_(kVirtioNetHeaderSize + kMaxRun) {}

bool Coalescer::add(std::span<const std::uint8_t> packet) {
    // Only plain TCP/IPv4 data segments join: no IP options or fragments, no flags but ACK
    // and PSH.
    const std::uint8_t* p = packet.data();
    // 0x45 demands IPv4 with a 20-byte header. The 0x3fff mask covers more-fragments and the
    // fragment offset, leaving only DF allowed.
    if (packet.size() < kIpv4MinHeader + kTcpMinHeader || p[0] != 0x45 || p[9] != kProtocolTcp ||
        load_be16(p + 2) != packet.size() || (load_be16(p + 6) & 0x3fff) != 0)
        return false;
    const std::uint8_t* tcp = p + kIpv4MinHeader;
    const std::size_t headers = kIpv4MinHeader + std::size_t{tcp[12]} / 16 * 4;
    // At least one payload byte must follow the headers, and ACK must be set with nothing but PSH
    // beside it.
    if (headers < kIpv4MinHeader + kTcpMinHeader || headers >= packet.size() ||
        (tcp[kTcpFlags] & ~(kAck | kPsh)) != 0 || !(tcp[kTcpFlags] & kAck))
        return false;
    const std::size_t payload = packet.size() - headers;
    const std::uint32_t sequence = load_be32(tcp + kTcpSequence);
    std::uint8_t* run = buffer_.data() + kVirtioNetHeaderSize;
    if (count_ == 0) {
        std::memcpy(run, p, packet.size());
        size_ = packet.size();
        headers_ = headers;
        segment_ = last_ = payload;
    } else {
        // Since all packets but the last share the first one's size, a shorter packet already
        // joined (last_ below segment_) ends the run. A PSH, a gap in sequence or going past 65535
        // bytes ends it too.
        if (closed_ || headers != headers_ || last_ != segment_ || payload > segment_ ||
            sequence != next_sequence_ || size_ + payload > kMaxRun || !same_flow(run, p, headers))
            return false;
        std::memcpy(run + size_, p + headers, payload);
        size_ += payload;
        last_ = payload;
        // Only the payload is appended; a PSH on the newcomer is carried into the run's header.
        run[kIpv4MinHeader + kTcpFlags] |= tcp[kTcpFlags] & kPsh;
    }
    ++count_;
    next_sequence_ = sequence + static_cast<std::uint32_t>(payload);
    closed_ = (tcp[kTcpFlags] & kPsh) != 0;
    return true;
}

std::span<const std::uint8_t> Coalescer::take() {
    std::uint8_t* run = buffer_.data() + kVirtioNetHeaderSize;
    VirtioNetHeader header;
    // A single packet goes out unchanged behind an all-zero header. A run gets its IP total length
    // and header checksum redone for the joined size.
    if (count_ > 1) {
        store_be16(run + 2, static_cast<std::uint16_t>(size_));
        store_be16(run + 10, 0);
        store_be16(run + 10, checksum_finish(checksum_add(std::span(run, kIpv4MinHeader))));
        // The system completes the TCP checksum from the pseudo-header's sum, as it would for
        // a segment of its own.
        const std::size_t tcp_length = size_ - kIpv4MinHeader;
        // Inverting checksum_finish's result leaves the folded, uninverted pseudo-header sum in
        // network order, which is the value Segmenter::start expects to find in the field.
        const auto seed =
            static_cast<std::uint16_t>(~checksum_finish(pseudo_header_sum(run, true, tcp_length)));
        std::uint8_t* tcp = run + kIpv4MinHeader;
        store_be16(tcp + kTcpChecksum, seed);
        header = {VirtioNetHeader::kNeedsChecksum,
                  VirtioNetHeader::kGsoTcpV4,
                  static_cast<std::uint16_t>(headers_),
                  static_cast<std::uint16_t>(segment_),
                  static_cast<std::uint16_t>(kIpv4MinHeader),
                  static_cast<std::uint16_t>(kTcpChecksum)};
    }
    header.store(
        std::span<std::uint8_t, kVirtioNetHeaderSize>(buffer_.data(), kVirtioNetHeaderSize));
    // With count_ at 0, the next add() starts a fresh run and overwrites the buffer the returned
    // view points into.
    count_ = 0;
    closed_ = false;
    return {buffer_.data(), kVirtioNetHeaderSize + size_};
}

}  // namespace qorb::daemon::tunnel

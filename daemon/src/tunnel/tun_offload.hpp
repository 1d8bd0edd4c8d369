#pragma once
// The virtio-net header that a TUN device with offloads puts before every packet, and what the
// device's offloads leave to us: a large TCP segment read from the device (the system's TCP
// sent it whole, trusting the device to cut it) is cut into packets of the negotiated segment
// size with their own IP and TCP headers and checksums; a checksum the system left to the
// device is completed; and packets for the device are joined back into large segments.
// Nothing here touches a device: whole buffers in, whole packets out.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

namespace qorb::daemon::tunnel {

inline constexpr std::size_t kVirtioNetHeaderSize = 10;

struct VirtioNetHeader {
    static constexpr std::uint8_t kNeedsChecksum = 1;  // flags
    static constexpr std::uint8_t kGsoNone = 0, kGsoTcpV4 = 1, kGsoTcpV6 = 4, kGsoEcn = 0x80;

    std::uint8_t flags = 0;
    std::uint8_t gso_type = kGsoNone;
    std::uint16_t header_size = 0;  // of the IP and TCP headers together
    std::uint16_t gso_size = 0;     // payload bytes per segment
    std::uint16_t checksum_start = 0;
    std::uint16_t checksum_offset = 0;

    // In the machine's byte order, as the device speaks it.
    static VirtioNetHeader parse(std::span<const std::uint8_t, kVirtioNetHeaderSize> bytes);
    void store(std::span<std::uint8_t, kVirtioNetHeaderSize> bytes) const;
    bool operator==(const VirtioNetHeader&) const = default;
};

// The Internet checksum (RFC 1071) of `bytes` added to `sum`, not yet folded nor inverted.
std::uint64_t checksum_add(std::span<const std::uint8_t> bytes, std::uint64_t sum = 0);
// Folds a running sum into 16 bits and inverts it: the value a header carries.
std::uint16_t checksum_finish(std::uint64_t sum);

// How a packet read from the device becomes packets for the tunnel.
class Segmenter {
  public:
    // Takes the header and the packet after it. A large segment that is not TCP over IPv4 or
    // IPv6, or whose headers do not fit, is refused (and dropped by the caller).
    bool start(const VirtioNetHeader& header, std::span<std::uint8_t> packet);
    // Packets still to come from the one started.
    std::size_t remaining() const { return count_ - next_; }
    // The size of the largest packet still to come.
    std::size_t largest() const { return segment_ ? headers_ + segment_ : packet_.size(); }
    // Writes the next packet into `dst` (room for largest() at least) and returns its size.
    std::size_t next(std::span<std::uint8_t> dst);

  private:
    std::span<std::uint8_t> packet_;
    bool v4_ = true;
    std::size_t ip_size_ = 0;
    std::size_t headers_ = 0;  // IP and TCP headers
    std::size_t segment_ = 0;  // payload bytes per packet; 0: the packet goes out as it is
    std::size_t count_ = 0;
    std::size_t next_ = 0;
};

// How packets for the device become fewer writes: consecutive TCP/IPv4 segments of one flow
// (same addresses, ports, acknowledgement, window and options; each starting where the one
// before ended; all of one size but the last) are joined into one large segment that the
// system cuts again only if it must. The first packet with PSH ends a run.
class Coalescer {
  public:
    Coalescer();
    // Takes the packet into the held run, or starts one when none is held; false when it can
    // do neither (the caller writes what is held, then tries once more or writes it alone).
    bool add(std::span<const std::uint8_t> packet);
    bool empty() const { return count_ == 0; }
    // The held run with its virtio-net header in front, as one write to the device; the run
    // is let go of (the view stays valid until the next add()).
    std::span<const std::uint8_t> take();

  private:
    std::vector<std::uint8_t> buffer_;  // the header's room, then the run
    std::size_t size_ = 0;              // of the run
    std::size_t headers_ = 0;           // IP and TCP headers
    std::size_t segment_ = 0;           // payload bytes of the first packet
    std::size_t last_ = 0;              // payload bytes of the latest packet
    std::size_t count_ = 0;
    std::uint32_t next_sequence_ = 0;
    bool closed_ = false;  // PSH seen: nothing may follow
};

}  // namespace qorb::daemon::tunnel

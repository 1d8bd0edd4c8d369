/*
 * Creates and drives a packet device over an asio descriptor, in one of three framings.
 * tun_settings_for turns the primary address into IPv4 settings. Reads try a nonblocking read
 * first and wait only on would_block. With virtio-net framing, a whole read lands in Staging and
 * the Segmenter hands it out one packet per call. On writes, the Coalescer holds packets to join
 * consecutive TCP segments, and flush writes the held run. Every frame goes out as a single
 * gathered write of its header plus its packet.
 */
#include "daemon/src/tunnel/tun_device.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>

#include "daemon/src/tunnel/tun_offload.hpp"

namespace qorb::daemon::tunnel {
namespace {
// Awaited operations complete with an (error, result) tuple instead of throwing.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
}

std::expected<TunSettings, TunError> tun_settings_for(const InterfaceAddress& primary,
                                                      std::uint16_t mtu) {
    TunSettings s;
    s.mtu = mtu;
    if (primary.ip.is_v4()) {
        if (primary.prefix > 32)
            return std::unexpected(TunError::invalid_config(
                fmt::format("Invalid IPv4 prefix length: {} (must be 0-32)", primary.prefix)));
        auto o = primary.ip.octets();
        std::copy(o.begin(), o.end(), s.address.begin());
        // A shift by 32 is undefined for a 32-bit value, hence the special case for /0. For /25,
        // all ones shifted left by 7 gives 0xffffff80, which is 255.255.255.128.
        std::uint32_t mask = primary.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - primary.prefix);
        s.netmask = {static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
                     static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)};
        // The destination is the first three octets with .1, whatever the prefix.
        s.destination = {o[0], o[1], o[2], 1};
    } else {
        if (primary.prefix > 128)
            return std::unexpected(TunError::invalid_config(
                fmt::format("Invalid IPv6 prefix length: {} (must be 0-128)", primary.prefix)));
        // A single host of its own: a /24 here would route 10.0.0.0/24, a common home
        // network, into the tunnel, and another destination would route that host.
        s.address = {10, 0, 0, 1};
        s.netmask = {255, 255, 255, 255};
        s.destination = {10, 0, 0, 1};
    }
    return s;
}

// A framed device's reads land here first: a large segment is cut into packets from here.
struct TunDevice::Staging {
    // Room for the 10-byte virtio-net header plus a 64 KiB segment.
    std::array<std::uint8_t, kVirtioNetHeaderSize + 65536> bytes;
    Segmenter segmenter;
    Coalescer held;
};

TunDevice::TunDevice(asio::posix::stream_descriptor fd, std::string name, Framing framing)
    : fd_(std::move(fd)), name_(std::move(name)), framing_(framing) {
    // Only virtio-net framing allocates staging_, and read, write and flush check the framing
    // before touching it.
    if (framing_ == Framing::VirtioNet) staging_ = std::make_unique<Staging>();
}

TunDevice::TunDevice(TunDevice&&) noexcept = default;
TunDevice& TunDevice::operator=(TunDevice&&) noexcept = default;
TunDevice::~TunDevice() = default;

// The public overload adopts with no framing, as the socket-pair tests expect.
TunDevice TunDevice::adopt(asio::any_io_executor ex, int fd, std::string name) {
    return adopt(std::move(ex), fd, std::move(name), Framing::None);
}

TunDevice TunDevice::adopt(asio::any_io_executor ex, int fd, std::string name, Framing framing) {
    asio::posix::stream_descriptor descriptor(ex, fd);
    asio::error_code ec;
    // A failure to switch to nonblocking is ignored here.
    descriptor.non_blocking(true, ec);
    return TunDevice(std::move(descriptor), std::move(name), framing);
}

// A packet already queued is taken at once and room for one is used at once; only an
// empty or full device waits. This spares a round through the scheduler per packet.
asio::awaitable<std::expected<std::size_t, std::error_code>> TunDevice::read(
    std::span<std::uint8_t> buf) {
    // Any error other than would_block or try_again is returned at once. Otherwise the coroutine
    // waits for readability and tries again.
    for (;;) {
        auto n = try_read(buf);
        if (n) co_return n;
        if (n.error() != asio::error::would_block && n.error() != asio::error::try_again)
            co_return n;
        auto [wait_ec] =
            co_await fd_.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
        if (wait_ec) co_return std::unexpected(wait_ec);
    }
}

std::expected<std::size_t, std::error_code> TunDevice::try_read(std::span<std::uint8_t> buf) {
    asio::error_code ec;
    switch (framing_) {
        case Framing::None: {
            std::size_t n = fd_.read_some(asio::buffer(buf.data(), buf.size()), ec);
            if (ec) return std::unexpected(ec);
            return n;
        }
        // A scatter read puts the 4-byte family prefix in its own array and the packet straight
        // into `buf`. The prefix is dropped, and a read shorter than 4 bytes counts as an empty
        // packet.
        case Framing::AddressFamily: {
            std::array<std::uint8_t, 4> family{};
            const std::array<asio::mutable_buffer, 2> parts{asio::buffer(family),
                                                            asio::buffer(buf.data(), buf.size())};
            std::size_t n = fd_.read_some(parts, ec);
            if (ec) return std::unexpected(ec);
            return n < family.size() ? 0 : n - family.size();
        }
        case Framing::VirtioNet:
            break;
    }
    auto& staging = *staging_;
    // Reads again until the Segmenter has a packet left and the next one fits `buf`.
    while (staging.segmenter.remaining() == 0 || staging.segmenter.largest() > buf.size()) {
        // A read the device cannot have meant (short, or with headers that do not fit) is
        // dropped like a damaged packet.
        std::size_t n = fd_.read_some(asio::buffer(staging.bytes), ec);
        if (ec) return std::unexpected(ec);
        // A read shorter than the virtio-net header cannot be parsed and is skipped.
        if (n < kVirtioNetHeaderSize) continue;
        auto header = VirtioNetHeader::parse(std::span<const std::uint8_t, kVirtioNetHeaderSize>(
            staging.bytes.data(), kVirtioNetHeaderSize));
        staging.segmenter.start(header, std::span(staging.bytes.data() + kVirtioNetHeaderSize,
                                                  n - kVirtioNetHeaderSize));
    }
    // Writes the next packet into `buf` and returns its size.
    return staging.segmenter.next(buf);
}

// A packet that joins the held run is not written yet. Otherwise the held run is flushed and the
// packet offered again as the start of a new run. Only a packet that still cannot start a run is
// written on its own.
asio::awaitable<std::error_code> TunDevice::write(std::span<const std::uint8_t> packet) {
    std::error_code held_ec;
    if (framing_ == Framing::VirtioNet) {
        auto& held = staging_->held;
        if (held.add(packet)) co_return held_ec;
        held_ec = co_await flush();
        if (held.add(packet)) co_return held_ec;
    }
    std::array<std::uint8_t, kFrameHeaderMax> header{};
    // On Linux this is an empty virtio-net header for virtio-net framing and nothing otherwise.
    const std::size_t header_size = frame_header(packet, header);
    auto ec = co_await write_frame(std::span(header.data(), header_size), packet);
    // An error from flushing the held run takes precedence over this packet's error.
    co_return held_ec ? held_ec : ec;
}

asio::awaitable<std::error_code> TunDevice::flush() {
    // The taken run already carries its own virtio-net header, so no separate header is passed.
    if (framing_ != Framing::VirtioNet || staging_->held.empty()) co_return std::error_code{};
    co_return co_await write_frame({}, staging_->held.take());
}

// A frame goes out as one gathered write, first nonblocking, then once asynchronously if the
// descriptor is full. A partial count is reported as message_size and not continued.
asio::awaitable<std::error_code> TunDevice::write_frame(std::span<const std::uint8_t> header,
                                                        std::span<const std::uint8_t> packet) {
    const std::array<asio::const_buffer, 2> parts{asio::buffer(header.data(), header.size()),
                                                  asio::buffer(packet.data(), packet.size())};
    asio::error_code ec;
    std::size_t n = fd_.write_some(parts, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [async_ec, async_n] = co_await fd_.async_write_some(parts, use_tuple);
        ec = async_ec;
        n = async_n;
    }
    if (!ec && n != header.size() + packet.size())
        ec = std::make_error_code(std::errc::message_size);
    co_return ec;
}

// The raw descriptor is released from the old context and wrapped again under the new executor,
// and nonblocking mode is set on it again.
void TunDevice::rehome(asio::any_io_executor ex) {
    asio::posix::stream_descriptor moved(ex, fd_.release());
    asio::error_code ec;
    moved.non_blocking(true, ec);
    fd_ = std::move(moved);
}

// Errors from cancel are ignored.
void TunDevice::cancel() {
    asio::error_code ec;
    fd_.cancel(ec);
}

}  // namespace qorb::daemon::tunnel

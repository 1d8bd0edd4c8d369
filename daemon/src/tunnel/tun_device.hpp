#pragma once
// The tunnel's utun device: whole IP packets in and out, created from the interface's
// primary address. The system names the device itself ("utun" and a number); the requested
// name is only a wish, and only the reported name is ever used.
#include <array>
#include <asio.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <system_error>

#include "common/ip.hpp"
#include "daemon/src/tunnel/config.hpp"

namespace qorb::daemon::tunnel {

inline constexpr std::string_view kRequestedTunName = "qorb0";

struct InterfaceAddress {
    common::IpAddr ip;
    std::uint8_t prefix = 0;
};

// What the device is created with. The utun device carries IPv4 configuration only; an IPv6
// primary address gets a placeholder here and its real address afterwards through ifconfig.
struct TunSettings {
    std::string name{kRequestedTunName};
    std::uint16_t mtu = 0;
    std::array<std::uint8_t, 4> address{};
    std::array<std::uint8_t, 4> netmask{};
    std::array<std::uint8_t, 4> destination{};
    bool up = true;

    bool operator==(const TunSettings&) const = default;
};

// IPv4: the address, the prefix as a mask, and the first three octets with 1 as destination.
// IPv6: the single host 10.0.0.1 (netmask 255.255.255.255, itself as destination), so that no
// route leaves the device for a network or another host. A prefix beyond the family's width
// is InvalidConfig.
std::expected<TunSettings, TunError> tun_settings_for(const InterfaceAddress& primary,
                                                      std::uint16_t mtu);

class TunDevice {
    static constexpr std::size_t kFrameHeaderMax = 10;

  public:
    // Creates, configures and brings up the device (platform-specific).
    static std::expected<TunDevice, std::error_code> create(asio::any_io_executor ex,
                                                            const TunSettings& settings);
    // Any descriptor that keeps packet boundaries (a datagram socket pair in tests) serves as
    // a device; the descriptor is owned from here on.
    static TunDevice adopt(asio::any_io_executor ex, int fd, std::string name);

    TunDevice(TunDevice&&) noexcept;
    TunDevice& operator=(TunDevice&&) noexcept;
    ~TunDevice();

    const std::string& name() const { return name_; }

    // One packet per call. A large segment the system left to the device to cut is read whole
    // and handed out as the packets it is cut into, one per call.
    asio::awaitable<std::expected<std::size_t, std::error_code>> read(std::span<std::uint8_t> buf);
    // One packet if one is queued; would_block when the device is empty.
    std::expected<std::size_t, std::error_code> try_read(std::span<std::uint8_t> buf);
    // One packet. A device with offloads may hold it back to join the TCP segments after it
    // into one write (an error of that write comes back here or from flush()).
    asio::awaitable<std::error_code> write(std::span<const std::uint8_t> packet);
    // Writes what write() held back; call before waiting for more packets.
    asio::awaitable<std::error_code> flush();
    // Aborts a pending read or write.
    void cancel();
    // Moves the descriptor to another executor's context (no read or write may be pending).
    void rehome(asio::any_io_executor ex);

    // What the system puts before each packet on the device's descriptor.
    enum class Framing : std::uint8_t {
        None,           // whole IP packets (Linux without offloads, a socket pair)
        VirtioNet,      // Linux with offloads: a virtio-net header, large TCP segments
        AddressFamily,  // macOS utun: the packet's address family, 4 bytes
    };
    Framing framing() const { return framing_; }

  private:
    // A whole read from a device with offloads and the packets still to take from it; the
    // packets held back for one write.
    struct Staging;

    TunDevice(asio::posix::stream_descriptor fd, std::string name, Framing framing);
    static TunDevice adopt(asio::any_io_executor ex, int fd, std::string name, Framing framing);
    // One write of a whole frame (its header included).
    asio::awaitable<std::error_code> write_frame(std::span<const std::uint8_t> header,
                                                 std::span<const std::uint8_t> packet);
    // The frame header the system expects before `packet` (platform-specific); its size.
    std::size_t frame_header(std::span<const std::uint8_t> packet,
                             std::span<std::uint8_t, kFrameHeaderMax> out) const;

    asio::posix::stream_descriptor fd_;
    std::string name_;
    Framing framing_ = Framing::None;
    std::unique_ptr<Staging> staging_;
};

}  // namespace qorb::daemon::tunnel

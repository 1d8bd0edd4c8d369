// Linux: /dev/net/tun in TUN mode without the packet-information header, with virtio-net
// headers and TCP segmentation offload where the kernel has them, named by the kernel from the
// template "utun%d", configured with the interface ioctls of an inet socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "daemon/src/tunnel/owned_fd.hpp"
#include "daemon/src/tunnel/tun_device.hpp"
#include "daemon/src/tunnel/tun_offload.hpp"

namespace qorb::daemon::tunnel {
namespace {

void put_address(sockaddr& sa, const std::array<std::uint8_t, 4>& octets) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, octets.data(), 4);
    std::memcpy(&sa, &in, sizeof in);
}

std::error_code configure(const std::string& name, const TunSettings& s) {
    OwnedFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return last_error();
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);

    put_address(ifr.ifr_addr, s.address);
    if (::ioctl(sock.get(), SIOCSIFADDR, &ifr) < 0) return last_error();
    put_address(ifr.ifr_netmask, s.netmask);
    if (::ioctl(sock.get(), SIOCSIFNETMASK, &ifr) < 0) return last_error();
    put_address(ifr.ifr_dstaddr, s.destination);
    if (::ioctl(sock.get(), SIOCSIFDSTADDR, &ifr) < 0) return last_error();
    ifr.ifr_mtu = s.mtu;
    if (::ioctl(sock.get(), SIOCSIFMTU, &ifr) < 0) return last_error();
    if (s.up) {
        if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) return last_error();
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) < 0) return last_error();
    }
    return {};
}

}  // namespace

std::expected<TunDevice, std::error_code> TunDevice::create(asio::any_io_executor ex,
                                                            const TunSettings& settings) {
    OwnedFd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(last_error());
    // With virtio-net headers the system may hand us TCP segments of up to 64 KiB (one read
    // instead of dozens) and leave checksums to us; a kernel that refuses the headers gets
    // the plain device.
    Framing framing = Framing::VirtioNet;
    ifreq ifr{};
    for (short flags : {IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, IFF_TUN | IFF_NO_PI}) {
        ifr = {};
        ifr.ifr_flags = flags;
        // Like utun, the system picks the unit number; settings.name is not honoured.
        std::strncpy(ifr.ifr_name, "utun%d", IFNAMSIZ - 1);
        if (::ioctl(fd.get(), TUNSETIFF, &ifr) == 0) break;
        if (!(flags & IFF_VNET_HDR)) return std::unexpected(last_error());
        framing = Framing::None;
    }
    if (framing == Framing::VirtioNet) {
        // Without the offloads the headers only say "nothing to do"; that still works.
        unsigned offloads = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
        if (::ioctl(fd.get(), TUNSETOFFLOAD, offloads) < 0)
            (void)::ioctl(fd.get(), TUNSETOFFLOAD, 0u);
    }
    std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    if (auto ec = configure(name, settings)) return std::unexpected(ec);
    return adopt(std::move(ex), fd.release(), std::move(name), framing);
}

// Packets to the device carry an empty virtio-net header: nothing left to the system.
std::size_t TunDevice::frame_header(std::span<const std::uint8_t> packet,
                                    std::span<std::uint8_t, kFrameHeaderMax> out) const {
    (void)packet;
    if (framing_ != Framing::VirtioNet) return 0;
    VirtioNetHeader{}.store(out.first<kVirtioNetHeaderSize>());
    return kVirtioNetHeaderSize;
}

}  // namespace qorb::daemon::tunnel

// macOS: a utun control socket ("com.apple.net.utun_control"); the system picks the unit and
// names the device "utun<n>". Each packet on the socket follows its address family, four bytes
// in network order. Configured with the interface ioctls of an inet socket.
#include <fcntl.h>
#include <net/if.h>
#include <net/if_utun.h>
#include <netinet/in.h>
#include <netinet/in_var.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <unistd.h>

#include <cstring>

#include "daemon/src/tunnel/owned_fd.hpp"
#include "daemon/src/tunnel/tun_device.hpp"

namespace qorb::daemon::tunnel {
namespace {

// Builds an IPv4 address with the BSD length byte set and copies it whole into a request's slot.
// The octets go in as given, so they must already be in network order, e.g. {10,0,0,2} for
// 10.0.0.2.
void put_address(sockaddr& sa, const std::array<std::uint8_t, 4>& octets) {
    sockaddr_in in{};
    in.sin_len = sizeof in;
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, octets.data(), 4);
    std::memcpy(&sa, &in, sizeof in);
}

// Sets the address, point-to-point destination and netmask in one SIOCAIFADDR request, then the
// MTU, then the flags if asked. The first failing ioctl ends it and its error is returned;
// whatever the earlier steps set stays set.
std::error_code configure(const std::string& name, const TunSettings& s) {
    OwnedFd sock(::socket(AF_INET, SOCK_DGRAM, 0));
    if (sock.get() < 0) return last_error();
    ifaliasreq alias{};
    std::strncpy(alias.ifra_name, name.c_str(), IFNAMSIZ - 1);
    put_address(alias.ifra_addr, s.address);
    put_address(alias.ifra_broadaddr, s.destination);
    put_address(alias.ifra_mask, s.netmask);
    if (::ioctl(sock.get(), SIOCAIFADDR, &alias) < 0) return last_error();
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
    ifr.ifr_mtu = s.mtu;
    if (::ioctl(sock.get(), SIOCSIFMTU, &ifr) < 0) return last_error();
    if (s.up) {
        // Reading the flags first and OR-ing in UP and RUNNING keeps every flag the system already
        // set.
        if (::ioctl(sock.get(), SIOCGIFFLAGS, &ifr) < 0) return last_error();
        ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (::ioctl(sock.get(), SIOCSIFFLAGS, &ifr) < 0) return last_error();
    }
    return {};
}

}  // namespace

std::expected<TunDevice, std::error_code> TunDevice::create(asio::any_io_executor ex,
                                                            const TunSettings& settings) {
    // Opens a kernel control socket and looks up the utun control's id by name. It then connects
    // with unit 0 so the system chooses the unit number.
    OwnedFd fd(::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL));
    if (fd.get() < 0) return std::unexpected(last_error());
    ctl_info info{};
    std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name - 1);
    if (::ioctl(fd.get(), CTLIOCGINFO, &info) < 0) return std::unexpected(last_error());
    sockaddr_ctl address{};
    address.sc_len = sizeof address;
    address.sc_family = AF_SYSTEM;
    address.ss_sysaddr = AF_SYS_CONTROL;
    address.sc_id = info.ctl_id;
    address.sc_unit = 0;  // the system picks; settings.name is not honoured
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
        return std::unexpected(last_error());
    char name[IFNAMSIZ] = {};
    socklen_t name_size = sizeof name;
    // Reads back the name the system gave the device; the strnlen below copes with a name that
    // fills the buffer without a terminator.
    if (::getsockopt(fd.get(), SYSPROTO_CONTROL, UTUN_OPT_IFNAME, name, &name_size) < 0)
        return std::unexpected(last_error());
    // Close-on-exec keeps the descriptor out of spawned programs, and non-blocking mode is added
    // on top of the existing status flags.
    if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) < 0 ||
        ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK) < 0)
        return std::unexpected(last_error());
    std::string device(name, ::strnlen(name, sizeof name));
    if (auto ec = configure(device, settings)) return std::unexpected(ec);
    // The descriptor is handed over only after configuration succeeds, with every packet framed by
    // a four-byte family.
    return adopt(std::move(ex), fd.release(), std::move(device), Framing::AddressFamily);
}

std::size_t TunDevice::frame_header(std::span<const std::uint8_t> packet,
                                    std::span<std::uint8_t, kFrameHeaderMax> out) const {
    if (framing_ != Framing::AddressFamily) return 0;
    // The IP version nibble picks the family: a first byte of 0x60 gives AF_INET6, while any other
    // version or an empty packet gives AF_INET. The family is written most significant byte first.
    const std::uint32_t family = !packet.empty() && packet[0] >> 4 == 6 ? AF_INET6 : AF_INET;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(family >> (24 - 8 * i));
    return 4;
}

}  // namespace qorb::daemon::tunnel

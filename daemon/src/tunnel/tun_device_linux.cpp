// Linux: /dev/net/tun in TUN mode without the packet-information header, named by the kernel
// from the template "utun%d", configured with the interface ioctls of an inet socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "daemon/src/tunnel/tun_device.hpp"

namespace qorb::daemon::tunnel {
namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

void put_address(sockaddr& sa, const std::array<std::uint8_t, 4>& octets) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    std::memcpy(&in.sin_addr, octets.data(), 4);
    std::memcpy(&sa, &in, sizeof in);
}

std::error_code configure(const std::string& name, const TunSettings& s) {
    Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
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
    Fd fd(::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::unexpected(last_error());
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    // Like utun, the system picks the unit number; settings.name is not honoured.
    std::strncpy(ifr.ifr_name, "utun%d", IFNAMSIZ - 1);
    if (::ioctl(fd.get(), TUNSETIFF, &ifr) < 0) return std::unexpected(last_error());
    std::string name(ifr.ifr_name, ::strnlen(ifr.ifr_name, IFNAMSIZ));
    if (auto ec = configure(name, settings)) return std::unexpected(ec);
    return adopt(std::move(ex), fd.release(), std::move(name));
}

}  // namespace qorb::daemon::tunnel

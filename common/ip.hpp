#pragma once
// IP and socket addresses as plain values: the family, the octets in network order and, for
// a socket address, the port. Parsing is strict (no host names, no zone ids, no padding);
// the printed forms are "1.2.3.4", "fd00::1", "1.2.3.4:51820" and "[fd00::1]:51820".
#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qorb::common {

inline constexpr std::string_view kInvalidIpText = "invalid IP address syntax";
inline constexpr std::string_view kInvalidSocketAddrText = "invalid socket address syntax";
inline constexpr std::string_view kInvalidCidrText = "invalid CIDR range syntax";

class IpAddr {
  public:
    enum class Family : std::uint8_t { V4 = 0, V6 = 1 };

    IpAddr() = default;  // 0.0.0.0
    static IpAddr v4(std::array<std::uint8_t, 4> octets);
    static IpAddr v6(std::array<std::uint8_t, 16> octets);
    static std::expected<IpAddr, std::string> parse(std::string_view text);

    Family family() const { return family_; }
    bool is_v4() const { return family_ == Family::V4; }
    bool is_v6() const { return family_ == Family::V6; }
    // 4 octets for IPv4, 16 for IPv6, network order.
    std::span<const std::uint8_t> octets() const {
        return {octets_.data(), is_v4() ? std::size_t{4} : std::size_t{16}};
    }
    std::string to_string() const;

    auto operator<=>(const IpAddr&) const = default;

  private:
    Family family_ = Family::V4;
    std::array<std::uint8_t, 16> octets_{};  // IPv4 uses the first 4; the rest stay zero
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;

    static std::expected<SocketAddr, std::string> parse(std::string_view text);
    std::string to_string() const;

    auto operator<=>(const SocketAddr&) const = default;
};

// An address with a prefix length ("10.66.0.2/32", "::/0"). Host bits are kept as given:
// interface addresses carry them.
struct Cidr {
    IpAddr ip;
    std::uint8_t prefix = 0;

    static std::expected<Cidr, std::string> parse(std::string_view text);
    std::string to_string() const;
    // The range's first address (host bits cleared).
    IpAddr network() const;
    bool contains(const IpAddr& addr) const;

    auto operator<=>(const Cidr&) const = default;
};

}  // namespace qorb::common

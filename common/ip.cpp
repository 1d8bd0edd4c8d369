/*
 * Parses and prints IP addresses, socket addresses and CIDR ranges. Address text goes to inet_pton
 * as a bounded, NUL-free copy and comes back through inet_ntop. Ports and prefix lengths share one
 * decimal reader with a per-use maximum. IPv4 octets fill the first four of sixteen bytes with the
 * rest zero, which the defaulted comparisons and Cidr::network rely on.
 */
#include "common/ip.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace qorb::common {
namespace {

// Decimal digits only, no sign, no leading '+', within [0, max].
template <class T>
bool parse_decimal(std::string_view text, T max, T& out) {
    // At most five digits are accepted, which is enough for 65535 and keeps from_chars' result
    // within unsigned. "65536" passes here and fails at the max test, while "+80" and " 80" fail
    // here.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size() || value > max) return false;
    out = static_cast<T>(value);
    return true;
}

// inet_pton reads up to the first NUL: "1.2.3.4\0junk" must not pass for 1.2.3.4.
bool has_nul(std::string_view text) {
    return text.find('\0') != std::string_view::npos;
}

bool parse_v4(std::string_view text, std::array<std::uint8_t, 4>& out) {
    // inet_pton needs a terminated string; 15 characters is the longest dotted quad.
    if (text.size() > 15 || has_nul(text)) return false;
    char buf[16] = {};
    std::memcpy(buf, text.data(), text.size());
    return inet_pton(AF_INET, buf, out.data()) == 1;
}

bool parse_v6(std::string_view text, std::array<std::uint8_t, 16>& out) {
    if (text.size() > 45 || has_nul(text)) return false;  // INET6_ADDRSTRLEN - 1
    char buf[46] = {};
    std::memcpy(buf, text.data(), text.size());
    return inet_pton(AF_INET6, buf, out.data()) == 1;
}

}  // namespace

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> octets) {
    IpAddr a;
    a.family_ = Family::V4;
    std::copy(octets.begin(), octets.end(), a.octets_.begin());
    return a;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> octets) {
    IpAddr a;
    a.family_ = Family::V6;
    a.octets_ = octets;
    return a;
}

std::expected<IpAddr, std::string> IpAddr::parse(std::string_view text) {
    if (text.find(':') == std::string_view::npos) {
        std::array<std::uint8_t, 4> o{};
        if (parse_v4(text, o)) return v4(o);
    } else {
        std::array<std::uint8_t, 16> o{};
        if (parse_v6(text, o)) return v6(o);
    }
    return std::unexpected(std::string(kInvalidIpText));
}

std::string IpAddr::to_string() const {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(is_v4() ? AF_INET : AF_INET6, octets_.data(), buf, sizeof buf);
    return buf;
}

std::expected<SocketAddr, std::string> SocketAddr::parse(std::string_view text) {
    auto fail = [] { return std::unexpected(std::string(kInvalidSocketAddrText)); };
    // The last colon splits off the port, so colons inside a bracketed IPv6 host stay in the host:
    // "[fd00::1]:51820" gives host "[fd00::1]". An unbracketed IPv6 host such as "fd00::1:80"
    // falls to parse_v4 and is refused.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail();
    std::string_view host = text.substr(0, colon);
    std::uint16_t port = 0;
    if (!parse_decimal<std::uint16_t>(text.substr(colon + 1), 65535, port)) return fail();
    if (host.starts_with('[')) {
        // A host that starts with '[' and ends with ']' has at least two characters, so the
        // substring below cannot underflow. "[]" leaves an empty text that inet_pton refuses.
        if (!host.ends_with(']')) return fail();
        std::array<std::uint8_t, 16> o{};
        if (!parse_v6(host.substr(1, host.size() - 2), o)) return fail();
        return SocketAddr{IpAddr::v6(o), port};
    }
    std::array<std::uint8_t, 4> o{};
    if (!parse_v4(host, o)) return fail();
    return SocketAddr{IpAddr::v4(o), port};
}

std::string SocketAddr::to_string() const {
    if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
    return fmt::format("[{}]:{}", ip.to_string(), port);
}

std::expected<Cidr, std::string> Cidr::parse(std::string_view text) {
    auto fail = [] { return std::unexpected(std::string(kInvalidCidrText)); };
    auto slash = text.find('/');
    if (slash == std::string_view::npos) return fail();
    auto ip = IpAddr::parse(text.substr(0, slash));
    if (!ip) return fail();
    std::uint8_t prefix = 0;
    if (!parse_decimal<std::uint8_t>(text.substr(slash + 1), ip->is_v4() ? 32 : 128, prefix))
        return fail();
    return Cidr{*ip, prefix};
}

std::string Cidr::to_string() const {
    return fmt::format("{}/{}", ip.to_string(), prefix);
}

IpAddr Cidr::network() const {
    auto octets = ip.octets();
    std::array<std::uint8_t, 16> o{};
    for (std::size_t i = 0; i < octets.size(); ++i) {
        int bits = std::clamp(static_cast<int>(prefix) - static_cast<int>(i * 8), 0, 8);
        auto mask = static_cast<std::uint8_t>(bits == 0 ? 0 : 0xFF << (8 - bits));
        o[i] = octets[i] & mask;
    }
    if (ip.is_v4()) return IpAddr::v4({o[0], o[1], o[2], o[3]});
    return IpAddr::v6(o);
}

bool Cidr::contains(const IpAddr& addr) const {
    if (addr.family() != ip.family()) return false;
    return Cidr{addr, prefix}.network() == network();
}

}  // namespace qorb::common

#include "daemon/src/tunnel/tun_device.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>

namespace qorb::daemon::tunnel {
namespace {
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
        std::uint32_t mask = primary.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - primary.prefix);
        s.netmask = {static_cast<std::uint8_t>(mask >> 24), static_cast<std::uint8_t>(mask >> 16),
                     static_cast<std::uint8_t>(mask >> 8), static_cast<std::uint8_t>(mask)};
        s.destination = {o[0], o[1], o[2], 1};
    } else {
        if (primary.prefix > 128)
            return std::unexpected(TunError::invalid_config(
                fmt::format("Invalid IPv6 prefix length: {} (must be 0-128)", primary.prefix)));
        s.address = {10, 0, 0, 1};
        s.netmask = {255, 255, 255, 0};
        s.destination = {10, 0, 0, 255};
    }
    return s;
}

TunDevice TunDevice::adopt(asio::any_io_executor ex, int fd, std::string name) {
    asio::posix::stream_descriptor descriptor(ex, fd);
    asio::error_code ec;
    descriptor.non_blocking(true, ec);
    return TunDevice(std::move(descriptor), std::move(name));
}

// A packet already queued is taken at once and room for one is used at once; only an
// empty or full device waits. This spares a round through the scheduler per packet.
asio::awaitable<std::expected<std::size_t, std::error_code>> TunDevice::read(
    std::span<std::uint8_t> buf) {
    for (;;) {
        asio::error_code ec;
        std::size_t n = fd_.read_some(asio::buffer(buf.data(), buf.size()), ec);
        if (!ec) co_return n;
        if (ec != asio::error::would_block && ec != asio::error::try_again)
            co_return std::unexpected(ec);
        auto [wait_ec] =
            co_await fd_.async_wait(asio::posix::descriptor_base::wait_read, use_tuple);
        if (wait_ec) co_return std::unexpected(wait_ec);
    }
}

std::expected<std::size_t, std::error_code> TunDevice::try_read(std::span<std::uint8_t> buf) {
    asio::error_code ec;
    std::size_t n = fd_.read_some(asio::buffer(buf.data(), buf.size()), ec);
    if (ec) return std::unexpected(ec);
    return n;
}

asio::awaitable<std::error_code> TunDevice::write(std::span<const std::uint8_t> packet) {
    asio::error_code ec;
    std::size_t n = fd_.write_some(asio::buffer(packet.data(), packet.size()), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
        auto [async_ec, async_n] =
            co_await fd_.async_write_some(asio::buffer(packet.data(), packet.size()), use_tuple);
        ec = async_ec;
        n = async_n;
    }
    if (!ec && n != packet.size()) ec = std::make_error_code(std::errc::message_size);
    co_return ec;
}

void TunDevice::rehome(asio::any_io_executor ex) {
    *this = adopt(std::move(ex), fd_.release(), std::move(name_));
}

void TunDevice::cancel() {
    asio::error_code ec;
    fd_.cancel(ec);
}

}  // namespace qorb::daemon::tunnel

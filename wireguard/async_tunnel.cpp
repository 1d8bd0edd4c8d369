#include "wireguard/async_tunnel.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>

namespace qorb::wireguard {
namespace {

using Kind = wgengine::Result::Kind;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

AsyncTunnel::AsyncTunnel(std::unique_ptr<wgengine::Tunnel> engine, asio::ip::udp::socket socket,
                         asio::ip::udp::endpoint endpoint)
    : engine_(std::move(engine)),
      socket_(std::move(socket)),
      endpoint_(endpoint),
      buffers_(std::make_unique<Buffers>()) {}

std::expected<AsyncTunnel, TunnelError> AsyncTunnel::open(asio::any_io_executor ex,
                                                          std::unique_ptr<wgengine::Tunnel> engine,
                                                          asio::ip::udp::endpoint endpoint) {
    if (!engine) return std::unexpected(TunnelError::tunnel_creation());
    asio::ip::udp::socket socket(ex);
    asio::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (!ec) socket.bind(asio::ip::udp::endpoint(endpoint.protocol(), 0), ec);
    // Sends and receives are tried synchronously first and wait only when they must.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return std::unexpected(TunnelError::io(ec.message()));
    return AsyncTunnel(std::move(engine), std::move(socket), endpoint);
}

asio::ip::udp::endpoint AsyncTunnel::local_endpoint() const {
    asio::error_code ec;
    return socket_.local_endpoint(ec);
}

void AsyncTunnel::rehome(asio::any_io_executor ex) {
    asio::ip::udp::socket moved(ex, endpoint_.protocol(), socket_.release());
    asio::error_code ec;
    moved.non_blocking(true, ec);
    socket_ = std::move(moved);
}

void AsyncTunnel::cancel() {
    asio::error_code ec;
    socket_.cancel(ec);
}

// Datagrams go out at once when the socket has room; only a full send buffer waits. The
// synchronous attempt spares a round through the scheduler per packet, which dominates the
// cost of a relay pass otherwise.
asio::awaitable<asio::error_code> AsyncTunnel::send(std::span<const std::uint8_t> datagram) {
    asio::error_code ec;
    socket_.send_to(asio::buffer(datagram.data(), datagram.size()), endpoint_, 0, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    auto [async_ec, n] = co_await socket_.async_send_to(
        asio::buffer(datagram.data(), datagram.size()), endpoint_, use_tuple);
    (void)n;
    co_return async_ec;
}

asio::awaitable<std::expected<void, TunnelError>> AsyncTunnel::send_initial_handshake() {
    auto r = engine_->format_handshake_initiation(buffers_->timers, false);
    if (r.kind == Kind::WriteToNetwork) {
        if (auto ec = co_await send(r.packet))
            co_return std::unexpected(TunnelError::udp(
                fmt::format("Failed to send handshake initiation: {}", ec.message())));
        co_return std::expected<void, TunnelError>{};
    }
    if (r.kind == Kind::Err) co_return std::unexpected(TunnelError::wireguard(r.error));
    if (r.kind == Kind::Done) {
        auto t = engine_->update_timers(buffers_->timers);
        if (t.kind == Kind::WriteToNetwork) {
            if (auto ec = co_await send(t.packet))
                co_return std::unexpected(
                    TunnelError::udp(fmt::format("Failed to send handshake: {}", ec.message())));
        }
    }
    co_return std::expected<void, TunnelError>{};
}

asio::awaitable<std::expected<void, TunnelError>> AsyncTunnel::send_packet(
    std::span<const std::uint8_t> packet) {
    auto r = engine_->encapsulate(packet, buffers_->encap);
    if (r.kind == Kind::WriteToNetwork) {
        if (auto ec = co_await send(r.packet))
            co_return std::unexpected(TunnelError::io(ec.message()));
    } else if (r.kind == Kind::Err) {
        co_return std::unexpected(TunnelError::wireguard(r.error));
    }
    co_return std::expected<void, TunnelError>{};
}

asio::awaitable<std::expected<std::optional<std::span<const std::uint8_t>>, TunnelError>>
AsyncTunnel::receive() {
    using Out = std::optional<std::span<const std::uint8_t>>;
    asio::ip::udp::endpoint sender;
    std::size_t n = 0;
    // A datagram already queued is taken at once; only an empty socket waits.
    for (;;) {
        asio::error_code ec;
        n = socket_.receive_from(asio::buffer(buffers_->datagram), sender, 0, ec);
        if (!ec) break;
        if (ec == asio::error::would_block || ec == asio::error::try_again) {
            auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_read, use_tuple);
            ec = wait_ec;
            if (!ec) continue;
        }
        co_return std::unexpected(
            TunnelError::udp(fmt::format("Failed to receive from UDP socket: {}", ec.message())));
    }

    std::array<std::uint8_t, 16> src{};
    std::size_t src_len = 0;
    if (sender.address().is_v4()) {
        auto b = sender.address().to_v4().to_bytes();
        std::copy(b.begin(), b.end(), src.begin());
        src_len = b.size();
    } else {
        auto b = sender.address().to_v6().to_bytes();
        std::copy(b.begin(), b.end(), src.begin());
        src_len = b.size();
    }

    auto r = engine_->decapsulate(std::span(src.data(), src_len),
                                  std::span(buffers_->datagram.data(), n), buffers_->decap);
    switch (r.kind) {
        case Kind::WriteToNetwork:
            if (auto send_ec = co_await send(r.packet))
                co_return std::unexpected(TunnelError::udp(
                    fmt::format("Failed to send handshake response: {}", send_ec.message())));
            co_return Out{};
        case Kind::WriteToTunnelV4:
        case Kind::WriteToTunnelV6:
            co_return Out{std::span<const std::uint8_t>(r.packet)};
        case Kind::Err:
            co_return std::unexpected(TunnelError::wireguard(r.error));
        case Kind::Done:
            break;
    }
    co_return Out{};
}

asio::awaitable<std::expected<bool, TunnelError>> AsyncTunnel::update_timers() {
    auto r = engine_->update_timers(buffers_->timers);
    if (r.kind == Kind::Err) co_return std::unexpected(TunnelError::connection_expired());
    if (r.kind != Kind::WriteToNetwork) co_return false;
    if (auto ec = co_await send(r.packet))
        co_return std::unexpected(
            TunnelError::udp(fmt::format("Failed to send keepalive: {}", ec.message())));
    co_return true;
}

}  // namespace qorb::wireguard

#include "wireguard/async_tunnel.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <cstring>
#include <stdexcept>

namespace qorb::wireguard {
namespace {

using Kind = wgengine::Result::Kind;
constexpr int kSocketBuffer = 4 << 20;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

bool would_block(const asio::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The error of a sendmmsg/recvmmsg call that moved no datagram (`result` 0 or -1).
asio::error_code batch_call_error(int result) {
    if (result == 0) return asio::error::would_block;
    return {errno, asio::error::get_system_category()};
}

std::expected<asio::ip::udp::socket, TunnelError> bound_socket(asio::any_io_executor ex,
                                                               asio::ip::udp::endpoint local) {
    asio::ip::udp::socket socket(ex);
    asio::error_code ec;
    socket.open(local.protocol(), ec);
    if (!ec) socket.bind(local, ec);
    // Sends and receives are tried synchronously first and wait only when they must.
    if (!ec) socket.non_blocking(true, ec);
    if (ec) return std::unexpected(TunnelError::io(ec.message()));
    // Room for a burst that arrives while the relay is busy with the device; the kernel caps
    // the size at its own limit, and a refusal leaves the default.
    asio::error_code ignored;
    socket.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
    socket.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
    return socket;
}

}  // namespace

// recvmmsg fills these in place; `next` is the first datagram not yet handed to the engine.
struct AsyncTunnel::Received {
    std::array<Buffer, RECEIVE_BATCH> data;
    std::array<sockaddr_storage, RECEIVE_BATCH> senders;
    std::array<iovec, RECEIVE_BATCH> iov;
    std::array<mmsghdr, RECEIVE_BATCH> msgs;
    std::size_t count = 0;
    std::size_t next = 0;
};

// Encrypted datagrams waiting for flush().
struct AsyncTunnel::Sending {
    std::array<Buffer, SEND_BATCH> data;
    std::array<iovec, SEND_BATCH> iov;
    std::array<mmsghdr, SEND_BATCH> msgs;
    std::size_t count = 0;
};

AsyncTunnel::AsyncTunnel(std::unique_ptr<wgengine::Engine> engine, asio::ip::udp::socket socket,
                         asio::ip::udp::endpoint endpoint, bool listening)
    : engine_(std::move(engine)),
      socket_(std::move(socket)),
      endpoint_(endpoint),
      listening_(listening),
      buffers_(std::make_unique<Buffers>()) {
    buffers_->received = std::make_unique<Received>();
    buffers_->sending = std::make_unique<Sending>();
}

AsyncTunnel::AsyncTunnel(AsyncTunnel&&) noexcept = default;
AsyncTunnel& AsyncTunnel::operator=(AsyncTunnel&&) noexcept = default;
AsyncTunnel::~AsyncTunnel() = default;

std::expected<AsyncTunnel, TunnelError> AsyncTunnel::open(asio::any_io_executor ex,
                                                          std::unique_ptr<wgengine::Engine> engine,
                                                          asio::ip::udp::endpoint endpoint) {
    if (!engine) return std::unexpected(TunnelError::tunnel_creation());
    auto socket = bound_socket(std::move(ex), asio::ip::udp::endpoint(endpoint.protocol(), 0));
    if (!socket) return std::unexpected(socket.error());
    return AsyncTunnel(std::move(engine), std::move(*socket), endpoint, false);
}

std::expected<AsyncTunnel, TunnelError> AsyncTunnel::listen(
    asio::any_io_executor ex, std::unique_ptr<wgengine::Engine> engine,
    asio::ip::udp::endpoint local) {
    if (!engine) return std::unexpected(TunnelError::tunnel_creation());
    auto socket = bound_socket(std::move(ex), local);
    if (!socket) return std::unexpected(socket.error());
    return AsyncTunnel(std::move(engine), std::move(*socket),
                       asio::ip::udp::endpoint(local.protocol(), 0), true);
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
    if (!would_block(ec)) co_return ec;
    auto [async_ec, n] = co_await socket_.async_send_to(
        asio::buffer(datagram.data(), datagram.size()), endpoint_, use_tuple);
    (void)n;
    co_return async_ec;
}

asio::awaitable<std::expected<void, TunnelError>> AsyncTunnel::send_initial_handshake() {
    if (!has_endpoint()) co_return std::expected<void, TunnelError>{};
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

std::expected<void, TunnelError> AsyncTunnel::queue_packet(std::span<const std::uint8_t> packet) {
    auto& batch = *buffers_->sending;
    if (batch.count == SEND_BATCH)
        throw std::logic_error("AsyncTunnel::queue_packet: the send batch is full");
    if (!has_endpoint()) return {};
    auto& slot = batch.data[batch.count];
    auto r = engine_->encapsulate(packet, slot);
    if (r.kind == Kind::Err) return std::unexpected(TunnelError::wireguard(r.error));
    if (r.kind != Kind::WriteToNetwork) return {};
    auto i = batch.count++;
    batch.iov[i] = {r.packet.data(), r.packet.size()};
    auto& h = batch.msgs[i].msg_hdr;
    h = {};
    h.msg_iov = &batch.iov[i];
    h.msg_iovlen = 1;
    return {};
}

bool AsyncTunnel::send_batch_full() const {
    return buffers_->sending->count == SEND_BATCH;
}

asio::awaitable<std::vector<TunnelError>> AsyncTunnel::flush() {
    auto& batch = *buffers_->sending;
    std::vector<TunnelError> failures;
    // Addressed here, not when queued: the tunnel (and its endpoint) may have moved since.
    for (std::size_t k = 0; k < batch.count; ++k) {
        batch.msgs[k].msg_hdr.msg_name = endpoint_.data();
        batch.msgs[k].msg_hdr.msg_namelen = static_cast<socklen_t>(endpoint_.size());
    }
    std::size_t i = 0;
    while (i < batch.count) {
        int sent = ::sendmmsg(socket_.native_handle(), batch.msgs.data() + i,
                              static_cast<unsigned>(batch.count - i), MSG_DONTWAIT);
        if (sent > 0) {
            i += static_cast<std::size_t>(sent);
            continue;
        }
        auto ec = batch_call_error(sent);
        if (ec == asio::error::interrupted) continue;
        if (would_block(ec)) {
            auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_write, use_tuple);
            if (!wait_ec) continue;
            // The rest cannot go out: each of them fails as its own send would have.
            for (; i < batch.count; ++i) failures.push_back(TunnelError::io(wait_ec.message()));
            break;
        }
        failures.push_back(TunnelError::io(ec.message()));
        ++i;
    }
    batch.count = 0;
    co_return failures;
}

asio::awaitable<std::expected<std::optional<std::span<const std::uint8_t>>, TunnelError>>
AsyncTunnel::receive() {
    using Out = std::optional<std::span<const std::uint8_t>>;
    auto& batch = *buffers_->received;
    if (batch.next == batch.count) {
        if (auto ec = co_await receive_batch())
            co_return std::unexpected(TunnelError::udp(
                fmt::format("Failed to receive from UDP socket: {}", ec.message())));
    }
    const std::size_t i = batch.next++;
    const std::size_t n = batch.msgs[i].msg_len;

    std::array<std::uint8_t, 16> src{};
    std::size_t src_len = 0;
    const auto& sender = batch.senders[i];
    if (sender.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sender);
        std::memcpy(src.data(), &in->sin_addr, 4);
        src_len = 4;
    } else {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sender);
        std::memcpy(src.data(), &in6->sin6_addr, 16);
        src_len = 16;
    }

    auto r = engine_->decapsulate(std::span(src.data(), src_len),
                                  std::span(batch.data[i].data(), n), buffers_->decap);
    if (listening_ && r.kind != Kind::Err) {
        const std::size_t len =
            std::min<std::size_t>(batch.msgs[i].msg_hdr.msg_namelen, endpoint_.capacity());
        std::memcpy(endpoint_.data(), &sender, len);
        endpoint_.resize(len);
    }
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

// Every datagram already queued is taken in one call; only an empty socket waits.
asio::awaitable<asio::error_code> AsyncTunnel::receive_batch() {
    auto& batch = *buffers_->received;
    batch.count = batch.next = 0;
    for (;;) {
        for (std::size_t i = 0; i < RECEIVE_BATCH; ++i) {
            batch.iov[i] = {batch.data[i].data(), batch.data[i].size()};
            auto& h = batch.msgs[i].msg_hdr;
            h = {};
            h.msg_name = &batch.senders[i];
            h.msg_namelen = sizeof(sockaddr_storage);
            h.msg_iov = &batch.iov[i];
            h.msg_iovlen = 1;
            batch.msgs[i].msg_len = 0;
        }
        int got = ::recvmmsg(socket_.native_handle(), batch.msgs.data(), RECEIVE_BATCH,
                             MSG_DONTWAIT, nullptr);
        if (got > 0) {
            batch.count = static_cast<std::size_t>(got);
            co_return asio::error_code{};
        }
        auto ec = batch_call_error(got);
        if (ec == asio::error::interrupted) continue;
        if (!would_block(ec)) co_return ec;
        auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_read, use_tuple);
        if (wait_ec) co_return wait_ec;
    }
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

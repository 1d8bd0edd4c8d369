/*
 * Drives one peer's WireGuard engine over a non-blocking UDP socket, trying each send
 * synchronously before awaiting the socket. Outgoing packets are queued by queue_packet() into the
 * Sending batch, and flush() seals them together on CipherWorkers and sends them in order through
 * DatagramIo. receive() hands out the datagrams of one DatagramIo receive call one at a time. Runs
 * of transport messages among them are checked by the engine, opened together by the workers and
 * finished in arrival order. Both batches sit in Buffers behind a unique_ptr, so views into them
 * survive a move of the tunnel.
 */
#include "wireguard/async_tunnel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "platform/wgengine/constants.hpp"

namespace qorb::wireguard {
namespace {

using Kind = wgengine::Result::Kind;
using wgengine::CipherJob;
// 4 << 20 bytes is 4 MiB, requested for each of the two socket buffers.
constexpr int kSocketBuffer = 4 << 20;
// Awaits yield the error code as a tuple element instead of throwing, so each failure can become a
// TunnelError or lead to a wait and retry.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Asio's own codes, and the system's as DatagramIo gives them.
bool would_block(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again ||
           ec == std::errc::operation_would_block ||
           ec == std::errc::resource_unavailable_try_again;
}

// A datagram that may be a transport message; the engine judges it fully.
bool looks_like_transport(std::span<const std::uint8_t> d) {
    // The first byte is the message type and the next three must be zero. Anything shorter or of
    // another type takes the engine's one-at-a-time decapsulate path in receive().
    return d.size() >= wgengine::kTransportOverhead && d[0] == wgengine::kTypeTransport &&
           d[1] == 0 && d[2] == 0 && d[3] == 0;
}

// Opens, binds and sets non-blocking mode in that order. The first failure skips the remaining
// steps and becomes one Io error, while the buffer sizes below are best effort only.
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

// The datagrams of one receive call, in place; those before `opened` were checked by the
// engine and opened together, each with its job or the engine's early answer.
struct AsyncTunnel::Received {
    std::span<const ReceivedDatagram> datagrams;
    std::size_t next = 0;
    std::size_t opened = 0;
    std::vector<CipherJob> jobs;
    std::vector<wgengine::Result> early;
};

// Datagrams waiting for flush(), each with the cipher it still needs.
struct AsyncTunnel::Sending {
    std::array<Buffer, SEND_BATCH> data;
    std::array<CipherJob, SEND_BATCH> jobs;
    std::array<std::span<const std::uint8_t>, SEND_BATCH> datagrams;
    std::size_t count = 0;
};

// io_ is built from the socket's native handle, so socket_ and DatagramIo work on one descriptor.
// Both batches are allocated here once and reused by every later call.
AsyncTunnel::AsyncTunnel(std::unique_ptr<wgengine::Engine> engine, asio::ip::udp::socket socket,
                         asio::ip::udp::endpoint endpoint, bool listening)
    : engine_(std::move(engine)),
      socket_(std::move(socket)),
      endpoint_(endpoint),
      listening_(listening),
      buffers_(std::make_unique<Buffers>()),
      io_(std::make_unique<DatagramIo>(socket_.native_handle())) {
    buffers_->received = std::make_unique<Received>();
    buffers_->sending = std::make_unique<Sending>();
}

AsyncTunnel::AsyncTunnel(AsyncTunnel&&) noexcept = default;
AsyncTunnel& AsyncTunnel::operator=(AsyncTunnel&&) noexcept = default;
AsyncTunnel::~AsyncTunnel() = default;

// The connecting side. The socket is bound to port 0 of the peer's family, and endpoint_ is fixed
// to the peer. A null engine fails before any socket is made.
std::expected<AsyncTunnel, TunnelError> AsyncTunnel::open(asio::any_io_executor ex,
                                                          std::unique_ptr<wgengine::Engine> engine,
                                                          asio::ip::udp::endpoint endpoint) {
    if (!engine) return std::unexpected(TunnelError::tunnel_creation());
    auto socket = bound_socket(std::move(ex), asio::ip::udp::endpoint(endpoint.protocol(), 0));
    if (!socket) return std::unexpected(socket.error());
    return AsyncTunnel(std::move(engine), std::move(*socket), endpoint, false);
}

// The socket is bound to local, but endpoint_ starts as the family's any-address with port 0,
// which has_endpoint() reads as "not called yet".
std::expected<AsyncTunnel, TunnelError> AsyncTunnel::listen(
    asio::any_io_executor ex, std::unique_ptr<wgengine::Engine> engine,
    asio::ip::udp::endpoint local) {
    if (!engine) return std::unexpected(TunnelError::tunnel_creation());
    auto socket = bound_socket(std::move(ex), local);
    if (!socket) return std::unexpected(socket.error());
    return AsyncTunnel(std::move(engine), std::move(*socket),
                       asio::ip::udp::endpoint(local.protocol(), 0), true);
}

// A failed query is swallowed and yields a default-constructed endpoint.
asio::ip::udp::endpoint AsyncTunnel::local_endpoint() const {
    asio::error_code ec;
    return socket_.local_endpoint(ec);
}

// release() detaches the descriptor without closing it, and a socket on the new executor adopts
// it. Non-blocking mode is set again on the new object because the synchronous attempts rely on
// it. io_ keeps working on the same descriptor.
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
    // Any result other than would-block, success included, is final. Only a full send buffer falls
    // through to the asynchronous send of the same bytes.
    if (!would_block(ec)) co_return ec;
    auto [async_ec, n] = co_await socket_.async_send_to(
        asio::buffer(datagram.data(), datagram.size()), endpoint_, use_tuple);
    (void)n;
    co_return async_ec;
}

asio::awaitable<std::expected<void, TunnelError>> AsyncTunnel::send_initial_handshake() {
    // A listening tunnel with no caller yet sends nothing and reports success.
    if (!has_endpoint()) co_return std::expected<void, TunnelError>{};
    auto r = engine_->format_handshake_initiation(buffers_->timers, false);
    if (r.kind == Kind::WriteToNetwork) {
        if (auto ec = co_await send(r.packet))
            co_return std::unexpected(TunnelError::udp(
                fmt::format("Failed to send handshake initiation: {}", ec.message())));
        co_return std::expected<void, TunnelError>{};
    }
    if (r.kind == Kind::Err) co_return std::unexpected(TunnelError::wireguard(r.error));
    // Done means the engine had no initiation to send. One timer update runs instead, and any
    // outcome of it other than a packet to send returns success.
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

// Created on first use. For example, 8 cores give 3 helpers, while 2 cores (or a zero count) give
// none, so the caller runs every job itself.
CipherWorkers& AsyncTunnel::workers() {
    if (!workers_)
        workers_ = std::make_unique<CipherWorkers>(
            CipherWorkers::helpers_for(std::thread::hardware_concurrency()));
    return *workers_;
}

// A full batch is a caller error and throws. A listening tunnel without a peer drops the packet.
// The engine writes into the slot at count and records the pending seal in the matching job. Only
// a WriteToNetwork result advances count; otherwise the slot is reused by the next packet.
std::expected<void, TunnelError> AsyncTunnel::queue_packet(std::span<const std::uint8_t> packet) {
    auto& batch = *buffers_->sending;
    if (batch.count == SEND_BATCH)
        throw std::logic_error("AsyncTunnel::queue_packet: the send batch is full");
    if (!has_endpoint()) return {};
    auto& slot = batch.data[batch.count];
    auto r = engine_->encapsulate_deferred(packet, slot, batch.jobs[batch.count]);
    if (r.kind == Kind::Err) return std::unexpected(TunnelError::wireguard(r.error));
    if (r.kind != Kind::WriteToNetwork) return {};
    batch.datagrams[batch.count++] = r.packet;
    return {};
}

bool AsyncTunnel::send_batch_full() const {
    return buffers_->sending->count == SEND_BATCH;
}

// Seals every queued job before the first send, then sends from the front; each DatagramIo call
// reports how many went out. For example, with 64 queued, a first call that sends 40 and hits a
// full buffer is followed by a write wait and a call starting at 40.
asio::awaitable<std::vector<TunnelError>> AsyncTunnel::flush() {
    auto& batch = *buffers_->sending;
    std::vector<TunnelError> failures;
    if (batch.count == 0) co_return failures;
    workers().run(std::span(batch.jobs.data(), batch.count));
    std::size_t i = 0;
    while (i < batch.count) {
        // Addressed here, not when queued: the tunnel (and its endpoint) may have moved since.
        auto sent = io_->send(std::span(batch.datagrams.data() + i, batch.count - i),
                              endpoint_.data(), endpoint_.size());
        i += sent.count;
        if (!sent.error) continue;
        if (would_block(sent.error)) {
            auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_write, use_tuple);
            if (!wait_ec) continue;
            // The rest cannot go out: each of them fails as its own send would have.
            for (; i < batch.count; ++i) failures.push_back(TunnelError::io(wait_ec.message()));
            break;
        }
        // A hard error is charged to the datagram at i, the first one not sent. Sending resumes
        // after it, so the others still go out.
        failures.push_back(TunnelError::io(sent.error.message()));
        ++i;
    }
    // Jobs are reset and count cleared even after failures, so the next queue_packet() starts an
    // empty batch.
    for (auto& job : std::span(batch.jobs.data(), batch.count)) job = {};
    batch.count = 0;
    co_return failures;
}

// The run stops at the first datagram of another kind, so a handshake message is processed only
// after the transport messages before it. The engine prepares each job serially on the caller's
// thread, then the workers open the whole run. opened marks where receive() must stop reading from
// jobs and early.
void AsyncTunnel::open_transport_run(std::size_t first) {
    auto& batch = *buffers_->received;
    std::size_t end = first;
    for (; end < batch.datagrams.size() && looks_like_transport(batch.datagrams[end].data); ++end)
        batch.early[end] =
            engine_->decapsulate_deferred(batch.datagrams[end].sender(), batch.datagrams[end].data,
                                          buffers_->decap, batch.jobs[end]);
    workers().run(std::span(batch.jobs.data() + first, end - first));
    batch.opened = end;
}

asio::awaitable<std::expected<std::optional<std::span<const std::uint8_t>>, TunnelError>>
AsyncTunnel::receive() {
    using Out = std::optional<std::span<const std::uint8_t>>;
    auto& batch = *buffers_->received;
    if (batch.next == batch.datagrams.size()) {
        if (auto ec = co_await receive_batch())
            co_return std::unexpected(TunnelError::udp(
                fmt::format("Failed to receive from UDP socket: {}", ec.message())));
    }
    // next advances before any await, so a failure while handling this datagram does not hand it
    // out again.
    const std::size_t i = batch.next++;
    const auto& datagram = batch.datagrams[i];
    // A transport datagram beyond the opened run starts a new run here. After this, i >= opened
    // holds only for datagrams of another kind.
    if (i >= batch.opened && looks_like_transport(datagram.data)) open_transport_run(i);

    // Transport messages are finished in the order they arrived; any other datagram is
    // answered when its turn comes, after the messages before it.
    wgengine::Result r;
    // Those other datagrams take the plain path. Otherwise an Open job is finished and replaced by
    // an empty one through exchange, so it is never finished twice; any other job means the engine
    // answered early.
    if (i >= batch.opened)
        r = engine_->decapsulate(datagram.sender(), datagram.data, buffers_->decap);
    else if (batch.jobs[i].op == CipherJob::Op::Open)
        r = engine_->finish_decapsulate(std::exchange(batch.jobs[i], {}));
    else
        r = batch.early[i];
    // Every accepted datagram, transport or control, moves a listening endpoint to its sender,
    // clipped to the endpoint's capacity. A rejected datagram never moves it.
    if (listening_ && r.kind != Kind::Err) {
        const std::size_t len = std::min<std::size_t>(datagram.address_size, endpoint_.capacity());
        std::memcpy(endpoint_.data(), datagram.address.data(), len);
        endpoint_.resize(len);
    }
    switch (r.kind) {
        case Kind::WriteToNetwork:
            // For a listening tunnel this answer goes to the sender just recorded above.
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

bool AsyncTunnel::receive_pending() const {
    return buffers_->received->next < buffers_->received->datagrams.size();
}

// Every datagram already queued is taken in one call; only an empty socket waits.
asio::awaitable<asio::error_code> AsyncTunnel::receive_batch() {
    auto& batch = *buffers_->received;
    // Old views are dropped before any wait, so receive_pending() is false while this call is
    // suspended.
    batch.datagrams = {};
    batch.next = batch.opened = 0;
    for (;;) {
        auto got = io_->receive();
        if (got) {
            batch.datagrams = *got;
            // jobs and early only grow, to the largest batch seen, so they can always be indexed
            // by datagram position.
            if (batch.jobs.size() < got->size()) {
                batch.jobs.resize(got->size());
                batch.early.resize(got->size());
            }
            co_return asio::error_code{};
        }
        if (!would_block(got.error())) co_return got.error();
        auto [wait_ec] = co_await socket_.async_wait(asio::socket_base::wait_read, use_tuple);
        if (wait_ec) co_return wait_ec;
    }
}

// Any engine error from the timers is reported as an expired connection. A timer packet is sent
// and yields true; no packet yields false.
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

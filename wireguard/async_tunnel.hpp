#pragma once
// The WireGuard engine for one peer, driven over a UDP socket on the runtime.
//
// Each operation formats its datagrams into its own buffers and awaits their send before
// returning, so the four operations may be in flight at the same time from different
// coroutines as long as each is used by one coroutine at a time and all of them run on one
// strand (the engine is not thread-safe). Buffers are allocated once and reused.
//
// The transport cipher of a batch (the packets of one flush(), the datagrams of one receive
// call) runs on helper threads next to the caller's; everything else about the batch, its
// engine state and its order stays with the caller (cipher_workers.hpp).
#include <array>
#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/wgengine/engine.hpp"
#include "wireguard/cipher_workers.hpp"
#include "wireguard/datagram_io.hpp"
#include "wireguard/tunnel_error.hpp"

namespace qorb::wireguard {

inline constexpr std::size_t PACKET_BUFFER_SIZE = 2048;

struct TunnelKeys {
    std::string private_key;    // base64
    std::string public_key;     // base64, the peer's
    std::string preshared_key;  // base64
};

class AsyncTunnel {
  public:
    // Binds a UDP socket of the endpoint's family on an ephemeral port. An IPv6 peer needs an
    // IPv6 socket: an IPv4 socket would fail on the first send.
    static std::expected<AsyncTunnel, TunnelError> open(asio::any_io_executor ex,
                                                        std::unique_ptr<wgengine::Engine> engine,
                                                        asio::ip::udp::endpoint endpoint);
    // Decodes the keys (private, public, preshared, in that order), creates the engine with
    // local index 0 and the given persistent keep-alive, then opens as above.
    static std::expected<AsyncTunnel, TunnelError> create(asio::any_io_executor ex,
                                                          const TunnelKeys& keys,
                                                          std::optional<std::uint16_t> keepalive,
                                                          asio::ip::udp::endpoint endpoint);
    // The answering side: the socket is bound to `local` and the peer's endpoint is learnt
    // from the datagrams the engine accepts (the latest one wins: the peer may move). Until
    // the peer has called there is nobody to send to: the initial handshake is left to the
    // peer and packets for the network are dropped before they reach the engine.
    static std::expected<AsyncTunnel, TunnelError> listen(asio::any_io_executor ex,
                                                          std::unique_ptr<wgengine::Engine> engine,
                                                          asio::ip::udp::endpoint local);
    // Decodes the keys as create() does, without a keep-alive, then listens as above.
    static std::expected<AsyncTunnel, TunnelError> create_listening(asio::any_io_executor ex,
                                                                    const TunnelKeys& keys,
                                                                    asio::ip::udp::endpoint local);

    AsyncTunnel(AsyncTunnel&&) noexcept;
    AsyncTunnel& operator=(AsyncTunnel&&) noexcept;
    ~AsyncTunnel();

    // A handshake initiation, without forcing a resend; when the engine has nothing to send,
    // one timer update runs and its packet, if any, goes out instead.
    asio::awaitable<std::expected<void, TunnelError>> send_initial_handshake();
    // One IP packet from the device, taken into the send batch at once (engine failures are
    // returned here); it is encrypted and goes out with the batch on flush(). The caller flushes
    // before the batch is full and before it waits for anything, so a queued packet never
    // waits behind an idle device.
    std::expected<void, TunnelError> queue_packet(std::span<const std::uint8_t> packet);
    bool send_batch_full() const;
    // Encrypts the batch and sends it in as few system calls as the socket allows; a datagram
    // that cannot be sent gives one Io failure, in batch order, and the rest still go out.
    asio::awaitable<std::vector<TunnelError>> flush();
    // Waits for one datagram and decrypts it. A packet for the device comes back as a view
    // into the tunnel's own buffer, valid until the next receive(); an answer the engine
    // owes the peer (handshake response, keep-alive) is sent here and gives no packet.
    asio::awaitable<std::expected<std::optional<std::span<const std::uint8_t>>, TunnelError>>
    receive();
    // Whether datagrams of the last receive call are still to be handed out: the next
    // receive() will not wait for the socket.
    bool receive_pending() const;
    // The engine's timers (call every 100 ms). True when a timer packet was sent.
    asio::awaitable<std::expected<bool, TunnelError>> update_timers();

    wgengine::Stats stats() const { return engine_->stats(); }
    bool handshake_expired() const { return engine_->is_expired(); }
    bool has_current_session() const { return engine_->has_current_session(); }
    // The engine's round trip of the handshake it initiated last, once (Engine).
    std::optional<std::chrono::nanoseconds> take_handshake_round_trip() {
        return engine_->take_handshake_round_trip();
    }

    const asio::ip::udp::endpoint& endpoint() const { return endpoint_; }
    // False only for a listening tunnel the peer has not called yet (no sender has port 0).
    bool has_endpoint() const { return !listening_ || endpoint_.port() != 0; }
    asio::ip::udp::endpoint local_endpoint() const;
    // Aborts a pending receive or send (they complete with operation_aborted).
    void cancel();
    // Moves the socket to another executor's context (no receive or send may be pending).
    void rehome(asio::any_io_executor ex);

    // Datagrams taken from the socket in one system call (at least; more where the system
    // receives datagrams coalesced), and packets one flush() sends.
    static constexpr std::size_t RECEIVE_BATCH = 16;
    static constexpr std::size_t SEND_BATCH = 64;

  private:
    using Buffer = std::array<std::uint8_t, PACKET_BUFFER_SIZE>;
    struct Received;  // the receive batch: datagrams as they arrived, with their senders
    struct Sending;   // the send batch: datagrams for the endpoint
    struct Buffers {
        Buffer decap;   // receive: engine output for control messages
        Buffer timers;  // update_timers and the initial handshake
        std::unique_ptr<Received> received;
        std::unique_ptr<Sending> sending;
    };

    AsyncTunnel(std::unique_ptr<wgengine::Engine> engine, asio::ip::udp::socket socket,
                asio::ip::udp::endpoint endpoint, bool listening);
    asio::awaitable<asio::error_code> send(std::span<const std::uint8_t> datagram);
    // Refills the receive batch, waiting only when the socket is empty.
    asio::awaitable<asio::error_code> receive_batch();
    // Checks the transport messages of the receive batch from `first` on (up to the next
    // datagram of another kind) and opens them together.
    void open_transport_run(std::size_t first);
    CipherWorkers& workers();

    std::unique_ptr<wgengine::Engine> engine_;
    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint endpoint_;
    bool listening_ = false;  // the endpoint follows the peer
    std::unique_ptr<Buffers> buffers_;
    std::unique_ptr<DatagramIo> io_;
    std::unique_ptr<CipherWorkers> workers_;  // made for the first batch worth sharing
};

}  // namespace qorb::wireguard

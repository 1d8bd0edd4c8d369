#pragma once
// The WireGuard protocol engine for one peer: Noise_IKpsk2 handshake, cookies, transport
// encryption, replay window and the protocol's timers. It does no I/O: every call writes at
// most one datagram or IP packet into the caller's buffer and says what to do with it.
//
// Not thread-safe: one owner drives it (the relay task's strand).
//
// Roles: the engine initiates when it has something to send and no session, and answers a
// peer's initiation as responder. Packets from the TUN side are never queued: without a
// session, encapsulate() returns the initiation to send (or NoCurrentSession while one is in
// flight) and the packet is dropped.
//
// Statistics: tx_bytes/rx_bytes count the UDP payload bytes of transport messages (type 4,
// keep-alives included) sent and accepted; handshake and cookie messages are not counted.
// loss is taken from the current session's receive counters: of the counters up to the
// highest one received, the share that never arrived (late arrivals lower it again).
//
// Expiry: is_expired() turns true when a handshake got no answer for REKEY_ATTEMPT_TIME
// (the first initiation and 19 retransmissions REKEY_TIMEOUT plus jitter apart, 100 to
// 107 s) and the engine gave up; update_timers() returns Err(ConnectionExpired) from then on. A new
// initiation (encapsulate() or format_handshake_initiation()) clears it. An idle tunnel whose keys
// were erased after 3 x REJECT_AFTER_TIME is not expired: the next packet starts a handshake.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/wgengine/cipher_job.hpp"
#include "platform/wgengine/clock.hpp"
#include "platform/wgengine/errors.hpp"

namespace qorb::wgengine {

using Key = std::array<std::uint8_t, 32>;

struct Result {
    enum class Kind : std::uint8_t { Done, WriteToNetwork, WriteToTunnelV4, WriteToTunnelV6, Err };
    Kind kind = Kind::Done;
    std::span<std::uint8_t> packet;  // the written part of the caller's buffer (Write* kinds)
    ErrorKind error{};               // Err only

    static Result done() { return {}; }
    static Result err(ErrorKind e) { return {Kind::Err, {}, e}; }
};

struct Stats {
    std::optional<std::chrono::nanoseconds> time_since_last_handshake;
    std::uint64_t tx_bytes = 0;  // UDP payload bytes of transport messages sent
    std::uint64_t rx_bytes = 0;  // UDP payload bytes of transport messages received
    double loss = 0.0;           // 0..1, from gaps in the received counters of the session
};

struct PeerConfig {
    Key static_private;
    Key peer_public;
    std::optional<Key> preshared;
    std::optional<std::uint16_t> keepalive_secs;  // persistent keep-alive
    std::uint32_t index = 0;  // local index seed: session indices are (index << 8) | n
};

class Engine {
  public:
    // Fails on a bad key (a low-order peer key included) with a short reason.
    static std::expected<std::unique_ptr<Engine>, std::string> create(
        const PeerConfig& config, const Clock& clock = system_clock());
    virtual ~Engine() = default;

    virtual Result format_handshake_initiation(std::span<std::uint8_t> dst, bool force_resend) = 0;
    // An IP packet from the TUN side. Without a session: an initiation to send when none is
    // in flight, else Err(NoCurrentSession). Packets are never queued.
    virtual Result encapsulate(std::span<const std::uint8_t> packet,
                               std::span<std::uint8_t> dst) = 0;
    // A datagram from the network. After a handshake response it answers with a keep-alive
    // (WriteToNetwork) that confirms the session.
    virtual Result decapsulate(std::span<const std::uint8_t> src_ip,
                               std::span<const std::uint8_t> datagram,
                               std::span<std::uint8_t> dst) = 0;
    // The same two operations with the transport cipher left to `job`, so that the owner can
    // have a batch of them run on other threads. encapsulate_deferred() answers as
    // encapsulate() does; a WriteToNetwork datagram with a Seal job goes out only after the job
    // ran. decapsulate_deferred() takes the datagram in its own buffer: a transport message
    // that passes the checks made before decryption gives Done with an Open job (that opens it
    // in place), and its real answer comes from finish_decapsulate() once the job ran; any
    // other datagram is answered at once, with no job. finish_decapsulate() is called in the
    // order of arrival. An engine that keeps its cipher to itself answers like the plain
    // operations and never leaves a job.
    virtual Result encapsulate_deferred(std::span<const std::uint8_t> packet,
                                        std::span<std::uint8_t> dst, CipherJob& job) {
        job = {};
        return encapsulate(packet, dst);
    }
    virtual Result decapsulate_deferred(std::span<const std::uint8_t> src_ip,
                                        std::span<std::uint8_t> datagram,
                                        std::span<std::uint8_t> dst, CipherJob& job) {
        job = {};
        return decapsulate(src_ip, datagram, dst);
    }
    virtual Result finish_decapsulate(const CipherJob& job) {
        (void)job;
        return Result::err(ErrorKind::UnexpectedPacket);
    }
    // Drives rekey, retransmit, keep-alive and expiry; called every 100 ms.
    virtual Result update_timers(std::span<std::uint8_t> dst) = 0;

    virtual Stats stats() const = 0;
    // The round trip of the last handshake this engine initiated: from the moment its
    // initiation was ready to go (the retransmission that was answered, when there were
    // several) to the arrival of the response. Given once, then nothing until the next such
    // handshake completes; a handshake answered as responder, data and keep-alives give none.
    virtual std::optional<std::chrono::nanoseconds> take_handshake_round_trip() {
        return std::nullopt;
    }
    virtual bool is_expired() const = 0;
    // A completed handshake's session is current and may still send. Not so after a cookie
    // reply, which only lets the next initiation through a peer under load.
    virtual bool has_current_session() const = 0;
};

}  // namespace qorb::wgengine

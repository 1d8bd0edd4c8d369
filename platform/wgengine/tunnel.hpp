#pragma once
// The WireGuard protocol engine for one peer: Noise_IKpsk2 handshake, cookies, transport
// encryption, replay window and the protocol's timers. It does no I/O: every call writes at
// most one datagram or IP packet into the caller's buffer and says what to do with it.
//
// Not thread-safe: one owner drives it (the relay task's strand).
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace qorb::wgengine {

using Key = std::array<std::uint8_t, 32>;

// In the engine's order; log lines show a kind by this name.
enum class ErrorKind : std::uint8_t {
    DestinationBufferTooSmall,
    IncorrectPacketLength,
    UnexpectedPacket,
    WrongPacketType,
    WrongIndex,
    WrongKey,
    InvalidTai64nTimestamp,
    WrongTai64nTimestamp,
    InvalidMac,
    InvalidAeadTag,
    InvalidCounter,
    DuplicateCounter,
    InvalidPacket,
    NoCurrentSession,
    LockFailed,
    ConnectionExpired,
    UnderLoad,
};

std::string_view error_name(ErrorKind kind);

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

// Time source; tests inject their own.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() const = 0;
    virtual std::chrono::system_clock::time_point wall() const = 0;  // for TAI64N
};
const Clock& system_clock();

struct PeerConfig {
    Key static_private;
    Key peer_public;
    std::optional<Key> preshared;
    std::optional<std::uint16_t> keepalive_secs;  // persistent keep-alive
    std::uint32_t index = 0;                      // local index seed
};

class Tunnel {
public:
    // Fails on a bad key (a low-order peer key included) with a short reason.
    static std::expected<std::unique_ptr<Tunnel>, std::string> create(
        const PeerConfig& config, const Clock& clock = system_clock());
    virtual ~Tunnel() = default;

    virtual Result format_handshake_initiation(std::span<std::uint8_t> dst, bool force_resend) = 0;
    // An IP packet from the TUN side. Without a session: an initiation to send when none is
    // in flight, else Err(NoCurrentSession). Packets are never queued.
    virtual Result encapsulate(std::span<const std::uint8_t> packet, std::span<std::uint8_t> dst) = 0;
    // A datagram from the network. After a handshake response it answers with a keep-alive
    // (WriteToNetwork) that confirms the session.
    virtual Result decapsulate(std::span<const std::uint8_t> src_ip, std::span<const std::uint8_t> datagram,
                               std::span<std::uint8_t> dst) = 0;
    // Drives rekey, retransmit, keep-alive and expiry; called every 100 ms.
    virtual Result update_timers(std::span<std::uint8_t> dst) = 0;

    virtual Stats stats() const = 0;
    virtual bool is_expired() const = 0;
};

}  // namespace qorb::wgengine

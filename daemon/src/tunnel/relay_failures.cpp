#include "daemon/src/tunnel/relay_failures.hpp"

#include <fmt/format.h>

#include "daemon/src/tunnel/config.hpp"

namespace qorb::daemon::tunnel {
namespace {

using qorb::wireguard::TunnelError;
using wgengine::ErrorKind;
using Effect = FailureVerdict::Effect;
using log::Level;

bool any_of(ErrorKind k, std::initializer_list<ErrorKind> kinds) {
    for (auto x : kinds)
        if (x == k) return true;
    return false;
}

}  // namespace

FailureVerdict classify_send_failure(const TunnelError& error) {
    if (error.kind != TunnelError::Kind::WireGuard)
        return {{{Level::Error, fmt::format("Encapsulation error: {}", error.text())}},
                Effect::Count};

    auto kind = error.engine;
    auto name = wgengine::error_name(kind);
    // Sealing a packet for the peer proves nothing about the keys (a wrong key shows as a
    // handshake that never completes): the packet is dropped and counted, and its lines are
    // limited like those of the receive path.
    if (any_of(kind, {ErrorKind::WrongKey, ErrorKind::InvalidMac, ErrorKind::InvalidAeadTag}))
        return {{{Level::Error, fmt::format("🔴 FATAL: Authentication failure - {}", name)},
                 {Level::Error, "This usually means wrong private/public key pair"}},
                Effect::Count,
                {},
                true};
    if (kind == ErrorKind::WrongIndex)
        return {{{Level::Info, "🔄 Session index mismatch - rekey in progress"}}, Effect::None};
    if (kind == ErrorKind::NoCurrentSession)
        return {{{Level::Info, "📡 No session - handshake needed, will retry"}},
                Effect::ToHandshaking};
    if (kind == ErrorKind::WrongTai64nTimestamp)
        return {{{Level::Warn, "⚠️ Clock skew detected - packet timestamp out of range"},
                 {Level::Warn, "Check system time or NTP configuration"}},
                Effect::Count};
    if (kind == ErrorKind::UnderLoad)
        return {{{Level::Warn, "⏸️ Rate limited by peer"}}, Effect::Pause};
    if (any_of(kind, {ErrorKind::InvalidCounter, ErrorKind::DuplicateCounter}))
        return {{{Level::Debug, fmt::format("🛡️ Replay protection triggered: {}", name)}},
                Effect::None};
    return {{{Level::Error, fmt::format("❌ Encapsulation error: {}", name)}}, Effect::Count};
}

FailureVerdict classify_receive_failure(const TunnelError& error) {
    if (error.kind == TunnelError::Kind::Udp) {
        auto text = WireGuardError::udp_read(error.detail).text();
        return {{{Level::Error, text}}, Effect::Fatal, text};
    }
    if (error.kind == TunnelError::Kind::ConnectionExpired) {
        auto text = WireGuardError::connection_expired().text();
        return {{{Level::Error, text}}, Effect::Fatal, text};
    }
    // Every other failure is about one datagram that did not authenticate (or, for a replay,
    // one that adds nothing): it is dropped, counted where the table says so, and its lines
    // are rate-limited, since anyone who can reach the socket can send such datagrams.
    if (error.kind != TunnelError::Kind::WireGuard)
        return {{{Level::Error, fmt::format("Decapsulation error: {}", error.text())}},
                Effect::Count,
                {},
                true};

    auto kind = error.engine;
    auto name = wgengine::error_name(kind);
    if (any_of(kind, {ErrorKind::InvalidMac, ErrorKind::InvalidAeadTag}))
        return {{{Level::Error, fmt::format("🔴 Decryption failed: {}", name)}},
                Effect::Count,
                {},
                true};
    if (kind == ErrorKind::WrongTai64nTimestamp)
        return {{{Level::Warn, "⚠️ Clock skew on received packet"}}, Effect::Count, {}, true};
    if (any_of(kind, {ErrorKind::IncorrectPacketLength, ErrorKind::InvalidPacket}))
        return {{{Level::Debug,
                  fmt::format("📦 Invalid packet format: {} - likely network corruption", name)}},
                Effect::None,
                {},
                true};
    if (any_of(kind, {ErrorKind::InvalidCounter, ErrorKind::DuplicateCounter}))
        return {{{Level::Debug, fmt::format("🛡️ Replay protection: {}", name)}},
                Effect::None,
                {},
                true};
    return {
        {{Level::Error, fmt::format("❌ Decapsulation error: {}", name)}}, Effect::Count, {}, true};
}

}  // namespace qorb::daemon::tunnel

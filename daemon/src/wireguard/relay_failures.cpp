/*
 * Maps a tunnel error from either relay path to a FailureVerdict: the log lines to write, the
 * effect, and, for the ending effects, the Error text. Engine errors are matched by kind through
 * short lists, and each function returns at its first matching rule. Any other tunnel error kind
 * is logged with its own text() and counted. An engine kind that matches no rule falls to the last
 * line, which logs its name and counts it. Both error texts come from WireGuardError::text(), so
 * they read like the connection's other errors.
 */
#include "daemon/src/wireguard/relay_failures.hpp"

#include <fmt/format.h>

#include "daemon/src/wireguard/config.hpp"

namespace qorb::daemon::wireguard {
namespace {

using qorb::wireguard::TunnelError;
using wgengine::ErrorKind;
using Effect = FailureVerdict::Effect;
using log::Level;

// Linear membership test over a short literal list.
bool any_of(ErrorKind k, std::initializer_list<ErrorKind> kinds) {
    for (auto x : kinds)
        if (x == k) return true;
    return false;
}

}  // namespace

FailureVerdict classify_send_failure(const TunnelError& error) {
    // Non-engine errors, such as an I/O failure, keep their full text() and are only counted; on
    // their own they never end the connection.
    if (error.kind != TunnelError::Kind::WireGuard)
        return {{{Level::Error, fmt::format("Encapsulation error: {}", error.text())}},
                Effect::Count};

    auto kind = error.engine;
    auto name = wgengine::error_name(kind);
    // Key problems are counted and, past MAX_FAILURES, end the connection. The send path has no
    // extra limit lines, hence the empty third member.
    if (any_of(kind, {ErrorKind::WrongKey, ErrorKind::InvalidMac, ErrorKind::InvalidAeadTag}))
        return {{{Level::Error, fmt::format("🔴 FATAL: Authentication failure - {}", name)},
                 {Level::Error, "This usually means wrong private/public key pair"}},
                Effect::CountAndLimit,
                {},
                WireGuardError::connection_failed(
                    fmt::format("Authentication failed: {}. Check your keys.", name))
                    .text()};
    // Seen while sessions rotate, so it is logged at Info and not counted.
    if (kind == ErrorKind::WrongIndex)
        return {{{Level::Info, "🔄 Session index mismatch - rekey in progress"}}, Effect::None};
    // The relay moves Connected back to Handshaking; the failure is not counted.
    if (kind == ErrorKind::NoCurrentSession)
        return {{{Level::Info, "📡 No session - handshake needed, will retry"}},
                Effect::ToHandshaking};
    if (kind == ErrorKind::WrongTai64nTimestamp)
        return {{{Level::Warn, "⚠️ Clock skew detected - packet timestamp out of range"},
                 {Level::Warn, "Check system time or NTP configuration"}},
                Effect::Count};
    // Not counted; the relay only waits before the next packet.
    if (kind == ErrorKind::UnderLoad)
        return {{{Level::Warn, "⏸️ Rate limited by peer"}}, Effect::Pause};
    // Replay rejections are logged at Debug and ignored.
    if (any_of(kind, {ErrorKind::InvalidCounter, ErrorKind::DuplicateCounter}))
        return {{{Level::Debug, fmt::format("🛡️ Replay protection triggered: {}", name)}},
                Effect::None};
    return {{{Level::Error, fmt::format("❌ Encapsulation error: {}", name)}}, Effect::Count};
}

FailureVerdict classify_receive_failure(const TunnelError& error) {
    // A socket read failure or an expired connection ends the connection at once, with the same
    // text logged and stored as the Error state.
    if (error.kind == TunnelError::Kind::Udp) {
        auto text = WireGuardError::udp_read(error.detail).text();
        return {{{Level::Error, text}}, Effect::Fatal, {}, text};
    }
    if (error.kind == TunnelError::Kind::ConnectionExpired) {
        auto text = WireGuardError::connection_expired().text();
        return {{{Level::Error, text}}, Effect::Fatal, {}, text};
    }
    if (error.kind != TunnelError::Kind::WireGuard)
        return {{{Level::Error, fmt::format("Decapsulation error: {}", error.text())}},
                Effect::Count};

    auto kind = error.engine;
    auto name = wgengine::error_name(kind);
    // Unlike the send path, WrongKey is not in this list; it falls through to the counted
    // catch-all.
    if (any_of(kind, {ErrorKind::InvalidMac, ErrorKind::InvalidAeadTag}))
        return {{{Level::Error, fmt::format("🔴 Decryption failed: {}", name)}},
                Effect::CountAndLimit,
                {{Level::Error, "Too many decryption failures - check peer public key"}},
                WireGuardError::connection_failed("Repeated authentication failures").text()};
    if (kind == ErrorKind::WrongTai64nTimestamp)
        return {{{Level::Warn, "⚠️ Clock skew on received packet"}}, Effect::Count};
    // Malformed packets are logged at Debug and dropped without counting.
    if (any_of(kind, {ErrorKind::IncorrectPacketLength, ErrorKind::InvalidPacket}))
        return {{{Level::Debug,
                  fmt::format("📦 Invalid packet format: {} - likely network corruption", name)}},
                Effect::None};
    if (any_of(kind, {ErrorKind::InvalidCounter, ErrorKind::DuplicateCounter}))
        return {{{Level::Debug, fmt::format("🛡️ Replay protection: {}", name)}}, Effect::None};
    return {{{Level::Error, fmt::format("❌ Decapsulation error: {}", name)}}, Effect::Count};
}

}  // namespace qorb::daemon::wireguard

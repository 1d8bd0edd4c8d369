/*
 * Turns each error kind into its display text, appending the stored detail or the engine's failure
 * name where the kind carries one.
 */
#include "wireguard/tunnel_error.hpp"

#include <fmt/format.h>

namespace qorb::wireguard {

std::string TunnelError::text() const {
    switch (kind) {
        case Kind::Base64:
            return fmt::format("Failed to decode base64 key: {}", detail);
        case Kind::InvalidKeyLength:
            return "Invalid key length (expected 32 bytes)";
        case Kind::TunnelCreation:
            return "Failed to create tunnel";
        case Kind::Io:
            return fmt::format("IO error: {}", detail);
        case Kind::Udp:
            return fmt::format("UDP socket error: {}", detail);
        case Kind::WireGuard:
            return fmt::format("WireGuard protocol error: {}", wgengine::error_name(engine));
        case Kind::ConnectionExpired:
            return "Connection expired - no keepalive response";
    }
    // Reached only for a kind value outside the enumerators, and yields the same text as
    // TunnelCreation.
    return "Failed to create tunnel";
}

}  // namespace qorb::wireguard

#pragma once
// WireGuard keys travel as standard base64 text; the engine takes 32 raw bytes.
#include <expected>
#include <string_view>

#include "platform/wgengine/engine.hpp"
#include "wireguard/tunnel_error.hpp"

namespace qorb::wireguard {

// Strict canonical base64 (padding required, no white space, unused bits zero) that must
// decode to exactly 32 bytes: Base64 when it does not decode, InvalidKeyLength otherwise.
std::expected<wgengine::Key, TunnelError> decode_key(std::string_view text);

}  // namespace qorb::wireguard

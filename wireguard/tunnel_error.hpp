#pragma once
// Errors of the asynchronous tunnel. Every error reaches the user only as its display text,
// which is part of the service's observable behaviour (Error states, error replies).
#include <cstdint>
#include <string>

#include "platform/wgengine/engine.hpp"

namespace qorb::wireguard {

struct TunnelError {
    enum class Kind : std::uint8_t {
        Base64,  // detail: the decoder's error
        InvalidKeyLength,
        TunnelCreation,
        Io,         // detail: the operating system's message
        Udp,        // detail: what failed, with the socket's message
        WireGuard,  // engine: the engine's failure kind
        ConnectionExpired,
    };

    Kind kind = Kind::TunnelCreation;
    std::string detail;
    wgengine::ErrorKind engine{};

    static TunnelError base64(std::string why) { return {Kind::Base64, std::move(why)}; }
    static TunnelError invalid_key_length() { return {Kind::InvalidKeyLength, {}}; }
    static TunnelError tunnel_creation() { return {Kind::TunnelCreation, {}}; }
    static TunnelError io(std::string message) { return {Kind::Io, std::move(message)}; }
    static TunnelError udp(std::string what) { return {Kind::Udp, std::move(what)}; }
    static TunnelError wireguard(wgengine::ErrorKind e) { return {Kind::WireGuard, {}, e}; }
    static TunnelError connection_expired() { return {Kind::ConnectionExpired, {}}; }

    std::string text() const;
    bool operator==(const TunnelError&) const = default;
};

}  // namespace qorb::wireguard

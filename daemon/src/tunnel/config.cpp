/*
 * Checks a TunnelConfig before any tunnel is built, and turns each error kind of the tunnel
 * subsystem into its display text. validate_tunnel_config calls validate_key for the three keys,
 * then checks the IP part of each address, the MTU range and the endpoint, and stops at the first
 * failure. The text() methods are where these kinds become strings, so a change to one of them
 * changes the text that callers receive.
 */
#include "daemon/src/tunnel/config.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include "common/ip.hpp"
#include "wireguard/keys.hpp"

namespace qorb::daemon::tunnel {

std::expected<void, KeyError> validate_key(std::string_view text) {
    auto key = qorb::wireguard::decode_key(text);
    if (key) {
        // Only the verdict is wanted; the bytes may be a private key.
        sodium_memzero(key->data(), key->size());
        return {};
    }
    // Only the decoder's length error maps to WrongLength. Every other decoder failure becomes
    // NotDecodable and carries the decoder's detail, which is moved out because the decoder's
    // result is dropped on return.
    if (key.error().kind == qorb::wireguard::TunnelError::Kind::InvalidKeyLength)
        return std::unexpected(KeyError{KeyError::Kind::WrongLength, {}});
    return std::unexpected(KeyError{KeyError::Kind::NotDecodable, std::move(key.error().detail)});
}

std::expected<void, ConfigValidationError> validate_tunnel_config(const TunnelConfig& config) {
    using Kind = ConfigValidationError::Kind;
    auto fail = [](Kind kind, std::string detail = {}) {
        return std::unexpected(ConfigValidationError{kind, std::move(detail)});
    };
    // The KeyError itself is dropped. A bad key of either kind becomes the kind for that key, with
    // no detail.
    if (!validate_key(config.private_key)) return fail(Kind::InvalidPrivateKey);
    if (!validate_key(config.public_key)) return fail(Kind::InvalidPublicKey);
    if (!validate_key(config.preshared_key)) return fail(Kind::InvalidPresharedKey);
    // An empty address list fails with the same kind as an unparsable entry.
    if (config.addresses.empty()) return fail(Kind::InvalidIp);
    for (const auto& entry : config.addresses) {
        // Only the address is checked here; the prefix is examined when the tunnel is built.
        std::string_view address = entry;
        address = address.substr(0, address.find('/'));
        if (!common::IpAddr::parse(address)) return fail(Kind::InvalidIp);
    }
    // Both bounds are inclusive: 1280 and 1500 pass, 1279 and 1501 fail. The default mtu of 0
    // fails here.
    if (config.mtu < kMinMtu || config.mtu > kMaxMtu) return fail(Kind::InvalidMtu);
    // The endpoint is checked last. Its parser's text becomes the detail that follows "Invalid
    // endpoint address: ".
    if (auto endpoint = common::SocketAddr::parse(config.endpoint); !endpoint)
        return fail(Kind::InvalidEndpointAddress, std::move(endpoint.error()));
    return {};
}

// Each switch in this file names every enumerator. The empty string after a switch is reached only
// for a value outside the enum.
std::string ConfigValidationError::text() const {
    switch (kind) {
        case Kind::Base64:
            return fmt::format("Invalid base64 encoding: {}", detail);
        case Kind::InvalidIp:
            return "Invalid IP address";
        case Kind::InvalidMtu:
            // The range in this text is written out by hand and has to be kept in step with
            // kMinMtu and kMaxMtu.
            return "Invalid MTU value (must be 1280-1500)";
        case Kind::InvalidPrivateKey:
            return "Invalid private key";
        case Kind::InvalidPublicKey:
            return "Invalid public key";
        case Kind::InvalidPresharedKey:
            return "Invalid preshared key";
        case Kind::InvalidEndpointAddress:
            return fmt::format("Invalid endpoint address: {}", detail);
    }
    return {};
}

std::string WireGuardError::text() const {
    switch (kind) {
        case Kind::InvalidAddress:
            return fmt::format("Invalid address: {}", detail);
        case Kind::InterfaceSetup:
            return fmt::format("Interface setup failed: {}", detail);
        case Kind::AlreadyConnected:
            return "Already connected";
        case Kind::HandshakeTimeout:
            // The count comes from the attempts field, not from detail; the handshake monitor
            // fills it with MAX_HANDSHAKE_ATTEMPTS.
            return fmt::format("Handshake timeout after {} attempts", attempts);
        case Kind::ConnectionExpired:
            return "Connection expired - no keepalive response";
        case Kind::ConnectionFailed:
            return fmt::format("Connection failed: {}", detail);
        case Kind::ResourceValidation:
            return fmt::format("Resource validation failed: {}", detail);
        case Kind::TunRead:
            return fmt::format("VPN interface read failed: {}", detail);
        case Kind::UdpRead:
            return fmt::format("UDP socket read failed: {}", detail);
    }
    return {};
}

std::string PlatformError::text() const {
    switch (kind) {
        case Kind::CommandFailed:
            return fmt::format("Command execution failed: {}", detail);
        case Kind::Io:
            return fmt::format("IO error: {}", detail);
        case Kind::InvalidEndpoint:
            return fmt::format("Invalid endpoint format: {}", detail);
        case Kind::InvalidDns:
            return fmt::format("Invalid DNS server address: {}", detail);
        case Kind::EndpointProtection:
            return fmt::format("Endpoint protection failed: {}", detail);
    }
    return {};
}

std::string TunError::text() const {
    switch (kind) {
        case Kind::Io:
            return fmt::format("IO error: {}", detail);
        case Kind::CreationFailed:
            return "TUN device creation failed";
        case Kind::PlatformNotSupported:
            return "Platform not supported";
        case Kind::InvalidConfig:
            return fmt::format("Invalid configuration: {}", detail);
    }
    return {};
}

}  // namespace qorb::daemon::tunnel

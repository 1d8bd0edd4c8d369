#pragma once
// The record a tunnel is built from, its validation, and the tunnel subsystem's error kinds.
//
// Every error here ends up as text: in a connection's Error state or in an error reply. The
// display texts are therefore part of the service's behaviour, and kinds nest only by text
// (an inner error is turned into its display text before it is wrapped). The engine
// wrapper's own errors are `qorb::wireguard::TunnelError` (wireguard/tunnel_error.hpp).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorb::daemon::tunnel {

struct TunnelConfig {
    std::string private_key;             // standard base64
    std::string public_key;              // the peer's, standard base64
    std::string preshared_key;           // standard base64; always present
    std::string endpoint;                // "198.18.0.1:51820" or "[fd00::1]:51820"
    std::vector<std::string> addresses;  // CIDR; the first is the primary
    std::vector<std::string> allowed_ips;
    std::optional<std::vector<std::string>> dns;  // absent: resolver configuration left alone
    std::uint16_t mtu = 0;
    std::optional<std::uint16_t> keepalive;  // seconds

    bool operator==(const TunnelConfig&) const = default;
};

// ---- Keys ---------------------------------------------------------------------------------

struct KeyError {
    enum class Kind : std::uint8_t { NotDecodable, WrongLength };
    Kind kind;
    std::string decoder_error;  // NotDecodable only

    bool operator==(const KeyError&) const = default;
};

// A WireGuard key: strict canonical standard base64 (the decoder the engine wrapper uses)
// that decodes to exactly 32 bytes, so 44 characters ending in one "=".
std::expected<void, KeyError> validate_key(std::string_view text);

// ---- Configuration validation -------------------------------------------------------------

struct ConfigValidationError {
    enum class Kind : std::uint8_t {
        Base64,  // never produced by validation: a key that does not decode is an invalid key
        InvalidIp,
        InvalidMtu,
        InvalidPrivateKey,
        InvalidPublicKey,
        InvalidPresharedKey,
        InvalidEndpointAddress,
    };
    Kind kind;
    std::string detail;  // Base64: the decoder's text; InvalidEndpointAddress: the parser's text

    std::string text() const;
    bool operator==(const ConfigValidationError&) const = default;
};

inline constexpr std::uint16_t kMinMtu = 1280;
inline constexpr std::uint16_t kMaxMtu = 1500;

// The first problem found, checked in this order: private key, public key, pre-shared key,
// addresses, MTU, endpoint. Allowed IPs, DNS and keep-alive are not examined.
std::expected<void, ConfigValidationError> validate_tunnel_config(const TunnelConfig& config);

// ---- Error kinds of the tunnel ------------------------------------------------------------

// Errors of the tunnel driver.
struct WireGuardError {
    enum class Kind : std::uint8_t {
        InvalidAddress,
        InterfaceSetup,
        AlreadyConnected,
        HandshakeTimeout,
        ConnectionExpired,
        ConnectionFailed,
        ResourceValidation,
        TunRead,
        UdpRead,
    };
    Kind kind;
    std::string detail;          // the text payload of the kinds that carry one
    std::uint32_t attempts = 0;  // HandshakeTimeout only

    static WireGuardError invalid_address(std::string t) {
        return {Kind::InvalidAddress, std::move(t)};
    }
    static WireGuardError interface_setup(std::string t) {
        return {Kind::InterfaceSetup, std::move(t)};
    }
    static WireGuardError already_connected() { return {Kind::AlreadyConnected, {}}; }
    static WireGuardError handshake_timeout(std::uint32_t n) {
        return {Kind::HandshakeTimeout, {}, n};
    }
    static WireGuardError connection_expired() { return {Kind::ConnectionExpired, {}}; }
    static WireGuardError connection_failed(std::string t) {
        return {Kind::ConnectionFailed, std::move(t)};
    }
    static WireGuardError resource_validation(std::string t) {
        return {Kind::ResourceValidation, std::move(t)};
    }
    static WireGuardError tun_read(std::string t) { return {Kind::TunRead, std::move(t)}; }
    static WireGuardError udp_read(std::string t) { return {Kind::UdpRead, std::move(t)}; }

    std::string text() const;
    bool operator==(const WireGuardError&) const = default;
};

// Errors of the network set-up commands (routes, addresses, resolver DNS).
struct PlatformError {
    enum class Kind : std::uint8_t {
        CommandFailed,
        Io,
        InvalidEndpoint,
        InvalidDns,
        EndpointProtection
    };
    Kind kind;
    std::string detail;  // Io: the operating system's message

    static PlatformError command_failed(std::string t) {
        return {Kind::CommandFailed, std::move(t)};
    }
    static PlatformError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static PlatformError invalid_endpoint(std::string t) {
        return {Kind::InvalidEndpoint, std::move(t)};
    }
    static PlatformError invalid_dns(std::string t) { return {Kind::InvalidDns, std::move(t)}; }
    static PlatformError endpoint_protection(std::string t) {
        return {Kind::EndpointProtection, std::move(t)};
    }

    std::string text() const;
    bool operator==(const PlatformError&) const = default;
};

// Errors of the utun device wrapper.
struct TunError {
    enum class Kind : std::uint8_t { Io, CreationFailed, PlatformNotSupported, InvalidConfig };
    Kind kind;
    std::string detail;  // Io: the operating system's message; InvalidConfig: the reason

    static TunError io(std::string t) { return {Kind::Io, std::move(t)}; }
    static TunError creation_failed() { return {Kind::CreationFailed, {}}; }
    static TunError platform_not_supported() { return {Kind::PlatformNotSupported, {}}; }
    static TunError invalid_config(std::string t) { return {Kind::InvalidConfig, std::move(t)}; }

    std::string text() const;
    bool operator==(const TunError&) const = default;
};

}  // namespace qorb::daemon::tunnel

/*
 * Tests config validation. validate_key accepts only canonical base64 that decodes to exactly 32
 * bytes and sorts failures into kinds. validate_tunnel_config runs its checks in a fixed order and
 * reports only the first failure. The error types render the display texts that callers show. Each
 * table-driven test applies one change to a known-good value and compares the outcome, so any
 * difference in wording or in check order shows up as a failure.
 */
#include "daemon/src/tunnel/config.hpp"

#include <gtest/gtest.h>

namespace qorb::daemon::tunnel {
namespace {

// bytes 0..31, 100..131 and 200..231
constexpr std::string_view kKeyA = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
constexpr std::string_view kKeyB = "ZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXp7fH1+f4CBgoM=";
constexpr std::string_view kKeyC = "yMnKy8zNzs/Q0dLT1NXW19jZ2tvc3d7f4OHi4+Tl5uc=";

TEST(Keys, OnlyCanonicalBase64OfExactly32BytesIsAKey) {
    using K = KeyError::Kind;
    const std::string a(kKeyA);
    // Each case pairs a text with the error kind expected, and nullopt means the text is a valid
    // key.
    const std::vector<std::pair<std::string, std::optional<K>>> cases = {
        {a, std::nullopt},
        {std::string(kKeyC), std::nullopt},  // '+' and '/' belong to the alphabet
        {a.substr(0, 43), K::NotDecodable},  // 43 characters without "=" would give 32 bytes
        {" " + a, K::NotDecodable},
        {a + "\n", K::NotDecodable},
        {a.substr(0, 42) + "9=", K::NotDecodable},  // unused bits of the last symbol set
        {"-" + a.substr(1), K::NotDecodable},       // URL-safe alphabet
        {"AANCHuHRBdwMWTyNGV5FImUXTkXKLWTRILvdCajaDi0y", K::WrongLength},  // 33 bytes
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg==", K::WrongLength},  // 31 bytes
        {"", K::WrongLength},
    };
    for (const auto& [text, kind] : cases) {
        // Labels every failure in this iteration with the text under test, since these cases carry
        // no names.
        SCOPED_TRACE(text);
        auto r = validate_key(text);
        if (!kind) {
            EXPECT_TRUE(r.has_value());
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().kind, *kind);
            // Only a decoding failure carries the decoder's message. A WrongLength error decoded
            // fine, so its decoder_error is empty; the empty string is WrongLength because it
            // decodes to zero bytes.
            EXPECT_EQ(r.error().decoder_error.empty(), *kind == K::WrongLength);
        }
    }
}

// Passes validate_tunnel_config as it is. Each case below gets a fresh copy and breaks only what
// it names, so the expected error comes from that change alone.
TunnelConfig good_config() {
    TunnelConfig c;
    c.private_key = kKeyA;
    c.public_key = kKeyB;
    c.preshared_key = kKeyC;
    c.endpoint = "198.18.0.1:51820";
    c.addresses = {"10.66.0.2/32", "fd66::2/128"};
    c.allowed_ips = {"0.0.0.0/0"};
    c.dns = std::vector<std::string>{"10.66.0.1"};
    c.mtu = 1420;
    c.keepalive = 25;
    return c;
}

TEST(ConfigValidation, ReportsTheFirstProblemInCheckOrder) {
    struct Case {
        std::string name;
        std::function<void(TunnelConfig&)> change;
        std::optional<std::string> error;  // nullopt: valid
    };
    // The checks run in this order: private key, public key, preshared key, addresses, MTU,
    // endpoint. Each case with two faults pins one step of that order. An empty address list
    // fails, but only the IP before the prefix is examined. The MTU bounds 1280 and 1500 are
    // inclusive. The endpoint must be a literal IP with a port, and an IPv6 endpoint needs
    // brackets.
    const std::vector<Case> cases = {
        {"valid", [](TunnelConfig&) {}, std::nullopt},
        // Assigned as a whole string: g++ 12 at -O3 takes an assignment of a one-letter literal
        // for an overlapping copy (a false -Wrestrict).
        {"bad private key", [](TunnelConfig& c) { c.private_key = std::string(1, 'x'); },
         "Invalid private key"},
        {"private key of 33 bytes",
         [](TunnelConfig& c) { c.private_key = "AANCHuHRBdwMWTyNGV5FImUXTkXKLWTRILvdCajaDi0y"; },
         "Invalid private key"},
        {"private key and mtu both wrong",
         [](TunnelConfig& c) {
             // An empty key and an MTU of 9000: the key's message wins.
             c.private_key = "";
             c.mtu = 9000;
         },
         "Invalid private key"},
        {"bad public key", [](TunnelConfig& c) { c.public_key = std::string(kKeyB.substr(0, 43)); },
         "Invalid public key"},
        {"bad preshared key", [](TunnelConfig& c) { c.preshared_key = ""; },
         "Invalid preshared key"},
        {"keys checked before addresses",
         [](TunnelConfig& c) {
             c.preshared_key = "";
             c.addresses.clear();
         },
         "Invalid preshared key"},
        {"no addresses", [](TunnelConfig& c) { c.addresses.clear(); }, "Invalid IP address"},
        {"secondary address not an IP", [](TunnelConfig& c) { c.addresses.push_back("host/24"); },
         "Invalid IP address"},
        {"address without prefix passes", [](TunnelConfig& c) { c.addresses = {"10.66.0.2"}; },
         std::nullopt},
        {"prefix not examined", [](TunnelConfig& c) { c.addresses = {"10.66.0.2/99/x"}; },
         std::nullopt},
        {"addresses checked before mtu",
         [](TunnelConfig& c) {
             c.addresses = {"10.66.0.256/32"};
             c.mtu = 0;
         },
         "Invalid IP address"},
        {"mtu 1279", [](TunnelConfig& c) { c.mtu = 1279; },
         "Invalid MTU value (must be 1280-1500)"},
        {"mtu 1501", [](TunnelConfig& c) { c.mtu = 1501; },
         "Invalid MTU value (must be 1280-1500)"},
        {"mtu 1280", [](TunnelConfig& c) { c.mtu = 1280; }, std::nullopt},
        {"mtu 1500", [](TunnelConfig& c) { c.mtu = 1500; }, std::nullopt},
        {"mtu checked before endpoint",
         [](TunnelConfig& c) {
             // MTU 1 and an empty endpoint: the MTU message shows that its check comes first.
             c.mtu = 1;
             c.endpoint = "";
         },
         "Invalid MTU value (must be 1280-1500)"},
        {"endpoint without port", [](TunnelConfig& c) { c.endpoint = "198.18.0.1"; },
         "Invalid endpoint address: invalid socket address syntax"},
        {"IPv6 endpoint without brackets", [](TunnelConfig& c) { c.endpoint = "fd00::1:51820"; },
         "Invalid endpoint address: invalid socket address syntax"},
        {"endpoint host name", [](TunnelConfig& c) { c.endpoint = "vpn.example:51820"; },
         "Invalid endpoint address: invalid socket address syntax"},
        {"bracketed IPv6 endpoint", [](TunnelConfig& c) { c.endpoint = "[fd00::1]:51820"; },
         std::nullopt},
        {"allowed ips, dns and keepalive are not examined",
         [](TunnelConfig& c) {
             // Nonsense in these three fields still validates, because validate_tunnel_config
             // never looks at them.
             c.allowed_ips = {"nonsense"};
             c.dns = std::vector<std::string>{"nonsense"};
             c.keepalive = 0;
         },
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh good_config per case keeps one case's change from leaking into the next.
        TunnelConfig config = good_config();
        c.change(config);
        auto r = validate_tunnel_config(config);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error().text();
        } else {
            ASSERT_FALSE(r.has_value());
            // The whole display text is compared, so each message's exact wording is part of the
            // contract.
            EXPECT_EQ(r.error().text(), *c.error);
        }
    }
}

// Each text is its kind's fixed prefix followed by the detail given, or the prefix alone for kinds
// that take none. handshake_timeout puts its attempt count inside the sentence. PlatformError::io
// and TunError::io share the "IO error: " prefix.
TEST(ErrorKinds, DisplayTexts) {
    using CV = ConfigValidationError;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {CV{CV::Kind::Base64, "Invalid padding"}.text(),
         "Invalid base64 encoding: Invalid padding"},
        {WireGuardError::invalid_address("x").text(), "Invalid address: x"},
        {WireGuardError::interface_setup("Routing setup failed: y").text(),
         "Interface setup failed: Routing setup failed: y"},
        {WireGuardError::already_connected().text(), "Already connected"},
        {WireGuardError::handshake_timeout(5).text(), "Handshake timeout after 5 attempts"},
        {WireGuardError::connection_expired().text(), "Connection expired - no keepalive response"},
        {WireGuardError::connection_failed("z").text(), "Connection failed: z"},
        {WireGuardError::resource_validation("TUN device not initialized").text(),
         "Resource validation failed: TUN device not initialized"},
        {WireGuardError::tun_read("r").text(), "VPN interface read failed: r"},
        {WireGuardError::udp_read("u").text(), "UDP socket read failed: u"},
        {PlatformError::command_failed("c").text(), "Command execution failed: c"},
        {PlatformError::io("Permission denied").text(), "IO error: Permission denied"},
        {PlatformError::invalid_endpoint("e").text(), "Invalid endpoint format: e"},
        {PlatformError::invalid_dns("d").text(), "Invalid DNS server address: d"},
        {PlatformError::endpoint_protection("p").text(), "Endpoint protection failed: p"},
        {TunError::io("i").text(), "IO error: i"},
        {TunError::creation_failed().text(), "TUN device creation failed"},
        {TunError::platform_not_supported().text(), "Platform not supported"},
        {TunError::invalid_config("c").text(), "Invalid configuration: c"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace qorb::daemon::tunnel

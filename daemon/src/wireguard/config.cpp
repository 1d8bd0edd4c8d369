/*
 * Checks and decodes the text of a tunnel configuration before a tunnel is built, and turns each
 * error record into its message. decode_base64 checks the padded standard-alphabet form itself,
 * then hands the text to libsodium and requires it to consume every character. decode_key narrows
 * the result to a fixed-length key, and validate_key decodes a key and wipes it.
 * validate_tunnel_config checks the keys, the addresses, the MTU and the endpoint, in that order,
 * and reports the kind of the first failure. The four text() methods map each error kind to its
 * fixed message.
 */
#include "daemon/src/wireguard/config.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>

#include "common/ip.hpp"

namespace qorb::daemon::wireguard {
namespace {

// A symbol's position in this string is its 6-bit value; the last-symbol check below relies on
// that.
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Names the offending byte by its numeric value, not as a character, together with its offset;
// `which` changes only the wording.
Base64Error invalid_symbol(std::string_view text, std::size_t at,
                           std::string_view which = "symbol") {
    return {
        fmt::format("Invalid {} {}, offset {}.", which, static_cast<unsigned char>(text[at]), at)};
}

}  // namespace

std::expected<std::vector<std::uint8_t>, Base64Error> decode_base64(std::string_view text) {
    // libsodium decodes well but does not say why it refused, accepts trailing text when asked
    // for the end pointer, and skips characters it is told to ignore; the form is therefore
    // checked here first, and the decoder must then consume the whole input.
    const std::size_t data = std::min(text.find('='), text.size());
    // `data` is the index of the first '=', or the length when there is none. Every symbol before
    // it must be in the alphabet, and every symbol from it on must be '='. For "QQ==" data is 2.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (i < data ? kAlphabet.find(text[i]) != std::string_view::npos : text[i] == '=') continue;
        // Data after padding is a padding fault; anything outside the alphabet is named.
        if (kAlphabet.find(text[i]) != std::string_view::npos)
            return std::unexpected(Base64Error{"Invalid padding"});
        return std::unexpected(invalid_symbol(text, i));
    }
    // The length is checked after the symbol scan, so a bad symbol is reported before a wrong
    // length.
    if (text.size() % 4 != 0) return std::unexpected(Base64Error{"Invalid input length."});
    // The number of '=' characters, since everything from `data` on was shown to be '='.
    const std::size_t padding = text.size() - data;
    // A quantum of 4 symbols carries 3 bytes; 2 or 3 symbols in the last quantum carry 1 or 2.
    const std::size_t tail = data % 4;
    // For "QQ==", data is 2, so tail is 2 and exactly 2 '=' are required. A tail of 1, as in
    // "Q===", cannot hold a whole byte. An unpadded "QQ" has already failed the length check.
    const std::size_t expected_padding = tail == 0 ? 0 : 4 - tail;
    if (tail == 1 || padding != expected_padding)
        return std::unexpected(Base64Error{"Invalid padding"});
    if (tail != 0) {
        // The bits of the last symbol beyond the final byte carry no data and must be zero.
        const auto last = kAlphabet.find(text[data - 1]);
        // Two symbols carry 12 bits of which 8 are data, leaving 4 low bits (0x0f). Three symbols
        // carry 18 bits of which 16 are data, leaving 2 (0x03). So "QQ==" passes ('Q' is 16) while
        // "QR==" fails ('R' is 17).
        const unsigned unused_mask = tail == 2 ? 0x0f : 0x03;
        // The scan above guarantees this symbol is in the alphabet, so `last` is a real index and
        // never npos.
        if ((last & unused_mask) != 0)
            return std::unexpected(invalid_symbol(text, data - 1, "last symbol"));
    }

    // Reserves three bytes per quantum. Padding makes this an upper bound, and `len` gives the
    // real count: for "QQ==", 3 are reserved and 1 is kept. Empty input passes every check above
    // and reaches here with a zero-sized buffer.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // A refusal, or a stop before the end of the text, is reported under the padding message,
    // because the decoder gives no reason of its own.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(Base64Error{"Invalid padding"});
    out.resize(len);
    return out;
}

std::expected<KeyBytes, KeyError> decode_key(std::string_view text) {
    // A base64 fault carries its error and a length of 0. A wrong decoded length carries no error,
    // only the actual byte count.
    auto bytes = decode_base64(text);
    if (!bytes) return std::unexpected(KeyError{std::move(bytes.error()), 0});
    if (bytes->size() != kKeyLength) return std::unexpected(KeyError{std::nullopt, bytes->size()});
    KeyBytes key;
    std::copy(bytes->begin(), bytes->end(), key.begin());
    // Wipes the intermediate vector so the key bytes remain only in the returned array.
    sodium_memzero(bytes->data(), bytes->size());
    return key;
}

std::expected<void, KeyError> validate_key(std::string_view text) {
    auto key = decode_key(text);
    if (!key) return std::unexpected(std::move(key.error()));
    // The decoded key is only checked, so it is wiped before it goes out of scope.
    sodium_memzero(key->data(), key->size());
    return {};
}

std::expected<void, ConfigValidationError> validate_tunnel_config(const TunnelConfig& config) {
    using Kind = ConfigValidationError::Kind;
    // Builds the error result; the detail stays empty except for the endpoint failure.
    auto fail = [](Kind kind, std::string detail = {}) {
        return std::unexpected(ConfigValidationError{kind, std::move(detail)});
    };
    // Only the first failing field is reported. A key's own decoding error is dropped in favour of
    // the field's kind.
    if (!validate_key(config.private_key)) return fail(Kind::InvalidPrivateKey);
    if (!validate_key(config.public_key)) return fail(Kind::InvalidPublicKey);
    if (!validate_key(config.preshared_key)) return fail(Kind::InvalidPresharedKey);
    // An empty address list fails as an invalid IP.
    if (config.addresses.empty()) return fail(Kind::InvalidIp);
    for (const auto& entry : config.addresses) {
        // Only the address is checked here; the prefix is examined when the tunnel is built.
        std::string_view address = entry;
        address = address.substr(0, address.find('/'));
        if (!common::IpAddr::parse(address)) return fail(Kind::InvalidIp);
    }
    // Both bounds are inclusive.
    if (config.mtu < kMinMtu || config.mtu > kMaxMtu) return fail(Kind::InvalidMtu);
    // The parser's error text becomes the detail, which text() appends after "Invalid endpoint
    // address: ".
    if (auto endpoint = common::SocketAddr::parse(config.endpoint); !endpoint)
        return fail(Kind::InvalidEndpointAddress, std::move(endpoint.error()));
    return {};
}

// Only Base64 and InvalidEndpointAddress include the detail; the other kinds have fixed text.
std::string ConfigValidationError::text() const {
    switch (kind) {
        case Kind::Base64:
            return fmt::format("Invalid base64 encoding: {}", detail);
        case Kind::InvalidIp:
            return "Invalid IP address";
        case Kind::InvalidMtu:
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
    // Reached only for a kind value outside the listed cases, and yields an empty string.
    return {};
}

// HandshakeTimeout reports `attempts` rather than the detail. As in the other text() methods, an
// unlisted kind falls through to an empty string.
std::string WireGuardError::text() const {
    switch (kind) {
        case Kind::InvalidAddress:
            return fmt::format("Invalid address: {}", detail);
        case Kind::InterfaceSetup:
            return fmt::format("Interface setup failed: {}", detail);
        case Kind::AlreadyConnected:
            return "Already connected";
        case Kind::HandshakeTimeout:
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

}  // namespace qorb::daemon::wireguard

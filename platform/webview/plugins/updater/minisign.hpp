#pragma once
// Minisign signatures on libsodium. A public key file is an untrusted comment line and the
// base64 of "Ed" + key id (8 bytes) + Ed25519 key (32 bytes). A signature file is:
//   untrusted comment: <text>
//   base64("Ed" | "ED", key id, signature (64 bytes))
//   trusted comment: <text>
//   base64(global signature (64 bytes))
// "Ed" signs the file itself, "ED" its BLAKE2b-512 hash; the global signature signs the
// signature bytes followed by the trusted comment text, so the comment cannot be swapped.
#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace qorb::webview::plugins::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;  // "ED"
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// Strict canonical base64 (with padding); nothing before or after.
std::expected<std::string, std::string> decode_base64(std::string_view text);
std::string encode_base64(std::string_view bytes);

// The key file's text, or that text base64-encoded as a whole (the configured form).
std::expected<PublicKey, std::string> parse_public_key(std::string_view text);
// The signature file's text, or that text base64-encoded as a whole (the update answer's form).
std::expected<Signature, std::string> parse_signature(std::string_view text);

// Nothing when `data` carries a valid signature by `key`; otherwise why not.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& signature,
                                        std::string_view data);

}  // namespace qorb::webview::plugins::minisign

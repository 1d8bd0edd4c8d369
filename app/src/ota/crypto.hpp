#pragma once
// The three primitives bundle updates rest on: SHA-256 of file contents, strict base64 for the
// signature and the key, and Ed25519 verification of the manifest.
#include <expected>
#include <string>
#include <string_view>

namespace qorb::app::ota {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Standard alphabet, padding required, no white space, unused bits zero: only the text that
// encoding the bytes gives back is accepted. The error is the decoder's own text.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// False for a wrong signature, and for a key or signature of the wrong length.
bool verify_ed25519(std::string_view public_key, std::string_view signature,
                    std::string_view message);

}  // namespace qorb::app::ota

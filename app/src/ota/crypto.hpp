#pragma once
// The three primitives bundle updates rest on: SHA-256 of file contents, strict base64 for the
// signature and the key, and Ed25519 verification of the manifest.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace qorb::app::ota {

// 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// SHA-256 of bytes that arrive in pieces; hex() gives what sha256_hex gives for them all.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(std::string_view piece);
    // Ends the hash; update() may not follow.
    std::string hex();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

// Standard alphabet, padding required, no white space, unused bits zero: only the text that
// encoding the bytes gives back is accepted. The error is the decoder's own text.
std::expected<std::string, std::string> decode_base64(std::string_view text);

// False for a wrong signature, and for a key or signature of the wrong length.
bool verify_ed25519(std::string_view public_key, std::string_view signature,
                    std::string_view message);

}  // namespace qorb::app::ota

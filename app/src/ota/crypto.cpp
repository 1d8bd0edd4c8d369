/*
 * Thin wrappers over libsodium. Every entry point first runs a one-time library initialisation.
 * Sha256 keeps the library's streaming state behind a pointer. decode_base64 accepts only
 * canonical text by re-encoding its result. verify_ed25519 checks a detached signature.
 */
#include "app/src/ota/crypto.hpp"

#include <sodium.h>

#include <cstring>

namespace qorb::app::ota {
namespace {

const unsigned char* bytes_of(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

struct SodiumInit {
    SodiumInit() {
        // The process cannot continue without the library, so it aborts.
        if (sodium_init() < 0) std::abort();
    }
};

void ensure_sodium() {
    // A function-local static is constructed once, on the first call from any thread.
    static const SodiumInit once;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    Sha256 hash;
    hash.update(bytes);
    return hash.hex();
}

struct Sha256::State {
    crypto_hash_sha256_state sodium;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    ensure_sodium();
    crypto_hash_sha256_init(&state_->sodium);
}

Sha256::~Sha256() = default;

void Sha256::update(std::string_view piece) {
    crypto_hash_sha256_update(&state_->sodium, bytes_of(piece), piece.size());
}

std::string Sha256::hex() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&state_->sodium, digest);
    // The extra byte is room for the terminator that sodium_bin2hex writes.
    char hex[crypto_hash_sha256_BYTES * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return std::string(hex, crypto_hash_sha256_BYTES * 2);
}

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    ensure_sodium();
    if (text.size() % 4 != 0) return std::unexpected("invalid base64 length");
    // Four characters hold at most three bytes; padding lowers the final length. For example,
    // "QQ==" gets a 3-byte buffer and decodes to len 1.
    std::string out(text.size() / 4 * 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    int rc =
        sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL);
    // libsodium stops quietly at the first character outside the alphabet.
    if (rc != 0 || end != text.data() + text.size()) {
        const std::size_t offset = end ? static_cast<std::size_t>(end - text.data()) : 0;
        return std::unexpected("invalid base64 symbol at offset " + std::to_string(offset));
    }
    out.resize(len);
    // "QR==" has set unused bits: its re-encoding is "QQ==", so the comparison refuses it.
    std::string again(sodium_base64_ENCODED_LEN(len, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(again.data(), again.size(), bytes_of(out), len,
                      sodium_base64_VARIANT_ORIGINAL);
    // The encoded length includes the terminator, which strlen trims.
    again.resize(std::strlen(again.c_str()));
    if (again != text) return std::unexpected("invalid base64 padding or trailing bits");
    return out;
}

bool verify_ed25519(std::string_view public_key, std::string_view signature,
                    std::string_view message) {
    ensure_sodium();
    // The library reads fixed-size key and signature buffers, so other lengths are refused here
    // first.
    if (public_key.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    return crypto_sign_verify_detached(bytes_of(signature), bytes_of(message), message.size(),
                                       bytes_of(public_key)) == 0;
}

}  // namespace qorb::app::ota

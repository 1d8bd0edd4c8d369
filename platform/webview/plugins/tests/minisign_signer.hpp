/*
 * Test kit that makes Minisign key pairs and signature files with libsodium from a fixed seed
 * byte, so every run yields the same keys. A Signer is built once from a seed byte. It hands out
 * its public key file through public_key(). sign() returns signature files over any data and
 * trusted comment. Both files come back base64-encoded as a whole, with the key and signature
 * lines inside them base64-encoded a second time.
 */
#pragma once
// Test kit: Minisign key pairs made from fixed seeds and signature files made with them, the
// way the release tooling signs builds.
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

#include "platform/webview/plugins/updater/minisign.hpp"

namespace qorb::webview::plugins::testing {

struct Signer {
    std::array<unsigned char, 32> pk{};
    std::array<unsigned char, 64> sk{};
    std::array<unsigned char, 8> key_id{};

    // The seed is the one byte repeated 32 times, so equal seed bytes always give equal keys, and
    // the fixture's seed 7 and a stranger's seed 9 differ.
    explicit Signer(unsigned char seed_byte) {
        // sodium_init answers below zero only when libsodium cannot start, and no key could then
        // be made.
        if (sodium_init() < 0) std::abort();
        std::array<unsigned char, 32> seed;
        seed.fill(seed_byte);
        crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
        // The key id is the seed byte counting upward, so seed 7 gives the bytes 7 to 14 and seed
        // 9 gives 9 to 16. Two signers with different seeds thus carry different ids.
        for (std::size_t i = 0; i < key_id.size(); ++i)
            key_id[i] = static_cast<unsigned char>(seed_byte + i);
    }

    // The key file, base64-encoded as a whole (the configured form).
    std::string public_key() const {
        // The public key line is the "Ed" algorithm tag, then the 8-byte key id, then the 32-byte
        // Ed25519 public key.
        std::string raw = "Ed" + bytes(key_id) + bytes(pk);
        return minisign::encode_base64("untrusted comment: minisign public key\n" +
                                       minisign::encode_base64(raw) + "\n");
    }

    // A signature file, base64-encoded as a whole (the update answer's form).
    std::string sign(std::string_view data, bool prehashed = true,
                     std::string trusted = "timestamp:1700000000\tfile:qorb") const {
        std::string message(data);
        // Prehashed signing signs the 64-byte BLAKE2b digest of the data, not the data itself, and
        // tags the signature "ED" rather than "Ed".
        if (prehashed) {
            std::array<unsigned char, 64> digest;
            crypto_generichash(digest.data(), digest.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                               nullptr, 0);
            message = bytes(digest);
        }
        const std::string sig = detached(message);
        // The global signature covers the file signature followed by the trusted comment. Changing
        // the comment, such as the signed version, therefore breaks it.
        const std::string global = detached(sig + trusted);
        return minisign::encode_base64(
            "untrusted comment: signature from minisign secret key\n" +
            minisign::encode_base64((prehashed ? "ED" : "Ed") + bytes(key_id) + sig) + "\n" +
            "trusted comment: " + trusted + "\n" + minisign::encode_base64(global) + "\n");
    }

    std::string detached(std::string_view message) const {
        std::array<unsigned char, 64> sig;
        crypto_sign_detached(sig.data(), nullptr,
                             reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                             sk.data());
        return bytes(sig);
    }

    // Copies a byte array into a string of exactly N bytes, zero bytes included.
    template <std::size_t N>
    static std::string bytes(const std::array<unsigned char, N>& a) {
        return std::string(reinterpret_cast<const char*>(a.data()), N);
    }
};

}  // namespace qorb::webview::plugins::testing

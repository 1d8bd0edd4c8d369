#pragma once
// The primitives the Noise handshake is written in: HASH and MAC (BLAKE2s), HMAC-BLAKE2s and
// the KDF built on it, X25519 and the two AEADs. Thin, allocation-free wrappers over libb2 and
// libsodium; nothing here keeps state.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <utility>

#include "platform/wgengine/constants.hpp"

namespace qorb::wgengine {

using Key = std::array<std::uint8_t, kKeySize>;
using Hash = std::array<std::uint8_t, kHashSize>;
using Mac = std::array<std::uint8_t, kMacSize>;
using Bytes = std::span<const std::uint8_t>;
using MutableBytes = std::span<std::uint8_t>;

// Views over text labels and fixed arrays, for the piecewise HASH below.
inline Bytes as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// HASH(a || b || ...), 32 bytes.
Hash hash(std::initializer_list<Bytes> parts);
// MAC(key, input): keyed BLAKE2s with a 16-byte output.
Mac mac(Bytes key, Bytes input);
// HMAC-BLAKE2s with a 32-byte output (key at most one block).
Hash hmac(Bytes key, std::initializer_list<Bytes> parts);

// KDFn(chain_key, input) from the protocol: the first output becomes the next chain key.
Key kdf1(const Key& chain_key, Bytes input);
std::pair<Key, Key> kdf2(const Key& chain_key, Bytes input);
std::array<Key, 3> kdf3(const Key& chain_key, Bytes input);

// X25519. Fails (false) when the result is all zero, i.e. the public key has low order.
[[nodiscard]] bool dh(Key& out, const Key& private_key, const Key& public_key);
Key public_key_of(const Key& private_key);
Key random_private_key();

// ChaCha20-Poly1305 (IETF) with the protocol's nonce: 32 zero bits then the counter, little
// endian. `out` holds the ciphertext followed by the tag; in place is allowed.
void aead_seal(MutableBytes out, const Key& key, std::uint64_t counter, Bytes plaintext, Bytes ad);
// `in` is ciphertext plus tag; writes in.size() - tag bytes to `out`. False on a bad tag.
[[nodiscard]] bool aead_open(MutableBytes out, const Key& key, std::uint64_t counter, Bytes in,
                             Bytes ad);

// XChaCha20-Poly1305 for cookie replies.
void xaead_seal(MutableBytes out, const Key& key, Bytes nonce, Bytes plaintext, Bytes ad);
[[nodiscard]] bool xaead_open(MutableBytes out, const Key& key, Bytes nonce, Bytes in, Bytes ad);

void random_bytes(MutableBytes out);
void wipe(MutableBytes bytes);
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
    wipe(MutableBytes{a});
}
// Constant-time comparison of equally sized buffers.
bool equal(Bytes a, Bytes b);

}  // namespace qorb::wgengine

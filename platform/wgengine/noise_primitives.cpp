/*
 * Implements the handshake primitives as stateless calls into libb2 and libsodium: BLAKE2s hashing
 * and keyed MAC, an HMAC built by hand on BLAKE2s, the chained KDFs on top of that HMAC, X25519,
 * and the two ChaCha20-Poly1305 AEADs. Each KDF first extracts a pseudo-random key from the chain
 * key and input, then expands it, feeding each output into the next. Intermediate secrets are
 * zeroed before returning.
 */
#include "platform/wgengine/noise_primitives.hpp"

#include <blake2.h>
#include <sodium.h>

#include <cstring>
#include <stdexcept>

namespace qorb::wgengine {
namespace {

constexpr std::size_t kBlake2sBlockSize = 64;

// Every libsodium call below needs the library initialised; doing it once at load time keeps
// the hot path free of checks.
const bool sodium_ready = [] {
    // An exception thrown while a namespace-scope variable is initialised calls std::terminate, so
    // the program stops before any primitive can run on an uninitialised library.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
    return true;
}();

void store_nonce(std::uint8_t (&nonce)[crypto_aead_chacha20poly1305_IETF_NPUBBYTES],
                 std::uint64_t counter) {
    // The 12-byte IETF nonce is four zero bytes, then the counter least significant byte first;
    // counter 1 gives 00 00 00 00 01 00 00 00 00 00 00 00.
    std::memset(nonce, 0, 4);
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
}

}  // namespace

// Feeding the parts one by one into a single state gives the digest of their concatenation without
// building a buffer.
Hash hash(std::initializer_list<Bytes> parts) {
    blake2s_state state;
    blake2s_init(&state, kHashSize);
    for (Bytes p : parts) blake2s_update(&state, p.data(), p.size());
    Hash out;
    blake2s_final(&state, out.data(), out.size());
    return out;
}

Mac mac(Bytes key, Bytes input) {
    Mac out;
    // Keyed BLAKE2s with the output length set to the Mac size, so the library truncates to 16
    // bytes itself.
    blake2s(out.data(), input.data(), key.data(), out.size(), input.size(), key.size());
    return out;
}

Hash hmac(Bytes key, std::initializer_list<Bytes> parts) {
    // A key longer than the 64-byte block is refused rather than hashed down, so the zero-padded
    // copy below always fits.
    if (key.size() > kBlake2sBlockSize) throw std::logic_error("HMAC key longer than a block");
    std::uint8_t pad[kBlake2sBlockSize] = {};
    std::memcpy(pad, key.data(), key.size());
    for (auto& b : pad) b ^= 0x36;

    blake2s_state state;
    blake2s_init(&state, kHashSize);
    blake2s_update(&state, pad, sizeof pad);
    for (Bytes p : parts) blake2s_update(&state, p.data(), p.size());
    Hash inner;
    blake2s_final(&state, inner.data(), inner.size());

    // XOR with 0x36 ^ 0x5c turns the inner pad into the outer pad without copying the key again.
    for (auto& b : pad) b ^= 0x36 ^ 0x5c;
    blake2s_init(&state, kHashSize);
    blake2s_update(&state, pad, sizeof pad);
    blake2s_update(&state, inner.data(), inner.size());
    Hash out;
    blake2s_final(&state, out.data(), out.size());

    sodium_memzero(pad, sizeof pad);
    sodium_memzero(inner.data(), inner.size());
    sodium_memzero(&state, sizeof state);
    return out;
}

std::array<Key, 3> kdf3(const Key& chain_key, Bytes input) {
    const std::uint8_t one = 1, two = 2, three = 3;
    // Extract: prk = HMAC(chain_key, input). Expand: output i is HMAC(prk, previous output || i),
    // and the first output takes only the byte 1.
    Key prk = hmac(chain_key, {input});
    std::array<Key, 3> out;
    out[0] = hmac(prk, {{&one, 1}});
    out[1] = hmac(prk, {out[0], {&two, 1}});
    out[2] = hmac(prk, {out[1], {&three, 1}});
    wipe(prk);
    return out;
}

std::pair<Key, Key> kdf2(const Key& chain_key, Bytes input) {
    const std::uint8_t one = 1, two = 2;
    Key prk = hmac(chain_key, {input});
    std::pair<Key, Key> out;
    out.first = hmac(prk, {{&one, 1}});
    out.second = hmac(prk, {out.first, {&two, 1}});
    wipe(prk);
    return out;
}

Key kdf1(const Key& chain_key, Bytes input) {
    const std::uint8_t one = 1;
    Key prk = hmac(chain_key, {input});
    Key out = hmac(prk, {{&one, 1}});
    wipe(prk);
    return out;
}

bool dh(Key& out, const Key& private_key, const Key& public_key) {
    // crypto_scalarmult returns nonzero when the shared point is all zero, so a low-order public
    // key yields false.
    return crypto_scalarmult(out.data(), private_key.data(), public_key.data()) == 0;
}

Key public_key_of(const Key& private_key) {
    Key out;
    crypto_scalarmult_base(out.data(), private_key.data());
    return out;
}

Key random_private_key() {
    Key k;
    randombytes_buf(k.data(), k.size());
    // Clamped like any Curve25519 secret so that stored keys look the same everywhere.
    k[0] &= 248;
    // Byte 31 loses its top bit and gets bit 6 set, so 0xff becomes 0x7f and 0x00 becomes 0x40.
    k[31] = (k[31] & 127) | 64;
    return k;
}

void aead_seal(MutableBytes out, const Key& key, std::uint64_t counter, Bytes plaintext, Bytes ad) {
    // Detached mode writes the tag right after the ciphertext at out + plaintext.size(), so out
    // must be exactly that long.
    if (out.size() != plaintext.size() + kAeadTagSize) throw std::logic_error("aead_seal size");
    std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    store_nonce(nonce, counter);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(
        out.data(), out.data() + plaintext.size(), nullptr, plaintext.data(), plaintext.size(),
        ad.data(), ad.size(), nullptr, nonce, key.data());
}

bool aead_open(MutableBytes out, const Key& key, std::uint64_t counter, Bytes in, Bytes ad) {
    // A size mismatch is a programming error and throws, while a bad tag is an ordinary outcome
    // and returns false.
    if (in.size() < kAeadTagSize || out.size() < in.size() - kAeadTagSize)
        throw std::logic_error("aead_open size");
    std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES];
    store_nonce(nonce, counter);
    const std::size_t n = in.size() - kAeadTagSize;
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, in.data(), n,
                                                              in.data() + n, ad.data(), ad.size(),
                                                              nonce, key.data()) == 0;
}

void xaead_seal(MutableBytes out, const Key& key, Bytes nonce, Bytes plaintext, Bytes ad) {
    // The 24-byte extended nonce comes from the caller rather than from a counter, so its size is
    // checked too.
    if (out.size() != plaintext.size() + kAeadTagSize || nonce.size() != kXNonceSize)
        throw std::logic_error("xaead_seal size");
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        out.data(), out.data() + plaintext.size(), nullptr, plaintext.data(), plaintext.size(),
        ad.data(), ad.size(), nullptr, nonce.data(), key.data());
}

bool xaead_open(MutableBytes out, const Key& key, Bytes nonce, Bytes in, Bytes ad) {
    if (in.size() < kAeadTagSize || out.size() < in.size() - kAeadTagSize ||
        nonce.size() != kXNonceSize)
        throw std::logic_error("xaead_open size");
    const std::size_t n = in.size() - kAeadTagSize;
    return crypto_aead_xchacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, in.data(), n,
                                                               in.data() + n, ad.data(), ad.size(),
                                                               nonce.data(), key.data()) == 0;
}

void random_bytes(MutableBytes out) {
    randombytes_buf(out.data(), out.size());
}

void wipe(MutableBytes bytes) {
    sodium_memzero(bytes.data(), bytes.size());
}

bool equal(Bytes a, Bytes b) {
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace qorb::wgengine

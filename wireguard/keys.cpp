#include "wireguard/keys.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace qorb::wireguard {
namespace {

// A heap buffer that is erased before it is freed: the texts decoded here are private keys.
template <class T>
struct WipedBuffer {
    std::vector<T> bytes;
    explicit WipedBuffer(std::size_t n) : bytes(n) {}
    ~WipedBuffer() { sodium_memzero(bytes.data(), bytes.size() * sizeof(T)); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
};

}  // namespace

std::expected<wgengine::Key, TunnelError> decode_key(std::string_view text) {
    if (sodium_init() < 0) return std::unexpected(TunnelError::base64("decoder unavailable"));
    // Room for any input, so that an over-long key is told apart from undecodable text.
    WipedBuffer<unsigned char> decoded(text.size() / 4 * 3 + 3);
    auto& out = decoded.bytes;
    std::size_t len = 0;
    const char* end = nullptr;
    int rc = sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len,
                               &end, sodium_base64_VARIANT_ORIGINAL);
    // libsodium stops quietly at the first foreign character: only a full parse counts.
    if (rc != 0 || end != text.data() + text.size())
        return std::unexpected(TunnelError::base64("invalid base64 text"));
    // Canonical form only: the text must be exactly what encoding the bytes gives back.
    WipedBuffer<char> encoded(sodium_base64_encoded_len(len, sodium_base64_VARIANT_ORIGINAL));
    auto& again = encoded.bytes;
    sodium_bin2base64(again.data(), again.size(), out.data(), len, sodium_base64_VARIANT_ORIGINAL);
    if (std::string_view(again.data()) != text)
        return std::unexpected(TunnelError::base64("non-canonical base64 text"));
    if (len != 32) return std::unexpected(TunnelError::invalid_key_length());
    // Built in the returned object itself, so that no other copy of the key is left behind.
    std::expected<wgengine::Key, TunnelError> key(std::in_place);
    std::copy_n(out.begin(), 32, key->begin());
    return key;
}

}  // namespace qorb::wireguard

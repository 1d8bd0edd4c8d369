/*
 * Reads minisign key and signature files and checks signatures with libsodium. file_text accepts a
 * file's text or its whole base64 encoding, lines_of splits it, the base64 lines are decoded
 * strictly, and fixed byte offsets are copied into the fixed-size arrays. verify checks the key
 * id, then the Ed25519 signature over the data or its BLAKE2b hash, then the global signature that
 * binds the trusted comment.
 */
#include "platform/webview/plugins/updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace qorb::webview::plugins::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines without their "\n" (or "\r\n"); a final line break is optional.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, so the caller's string must outlive them; "a\n\nb" gives "a",
    // "", "b", and empty text gives no lines.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The file's own text: as given when it starts with its comment line, else decoded once.
std::expected<std::string, std::string> file_text(std::string_view text) {
    if (text.starts_with(kUntrusted)) return std::string(text);
    auto decoded = decode_base64(text);
    // A decoded text must also start with the comment line, so text encoded twice is refused.
    if (!decoded || !std::string_view(*decoded).starts_with(kUntrusted))
        return std::unexpected(std::string("not a minisign file"));
    return decoded;
}

// Copies exactly N bytes; every caller first checks that the decoded bytes are long enough.
template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

}  // namespace

std::expected<std::string, std::string> decode_base64(std::string_view text) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium unavailable"));
    // Every four characters give at most three bytes; the extra three leave room for a last
    // partial group, so 8 characters get a 9-byte buffer.
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    const char* end = nullptr;
    // With no characters to ignore, decoding must stop at the very end of the input; anything left
    // over is refused.
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::unexpected(std::string("invalid base64"));
    out.resize(length);
    // Only the canonical encoding of these bytes is accepted.
    if (encode_base64(out) != text) return std::unexpected(std::string("invalid base64"));
    return out;
}

std::string encode_base64(std::string_view bytes) {
    // An empty result makes decode_base64's canonical check fail for any non-empty input.
    if (sodium_init() < 0) return {};
    // The length counts the terminating NUL, which the resize to strlen drops.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view text) {
    auto file = file_text(text);
    if (!file) return std::unexpected("invalid public key: " + file.error());
    const auto lines = lines_of(*file);
    // The key line is the second line; any lines after it are ignored.
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
        return std::unexpected(std::string("invalid public key: not a minisign key file"));
    auto raw = decode_base64(lines[1]);
    if (!raw || raw->size() != 42 || !raw->starts_with("Ed"))
        return std::unexpected(std::string("invalid public key: not an Ed25519 key"));
    PublicKey key;
    copy_to(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_to(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view text) {
    auto file = file_text(text);
    if (!file) return std::unexpected("invalid signature: " + file.error());
    const auto lines = lines_of(*file);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return std::unexpected(std::string("invalid signature: not a minisign signature file"));
    auto raw = decode_base64(lines[1]);
    // 74 bytes: the two-byte form tag, the 8-byte key id and the 64-byte signature.
    if (!raw || raw->size() != 74 || !(raw->starts_with("Ed") || raw->starts_with("ED")))
        return std::unexpected(std::string("invalid signature: unknown signature form"));
    auto global = decode_base64(lines[3]);
    if (!global || global->size() != 64)
        return std::unexpected(std::string("invalid signature: no global signature"));
    Signature sig;
    sig.prehashed = raw->starts_with("ED");
    copy_to(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_to(sig.signature, std::string_view(*raw).substr(10, 64));
    // The comment is kept without its prefix, exactly as the global signature covers it.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    copy_to(sig.global_signature, *global);
    return sig;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig,
                                        std::string_view data) {
    if (sodium_init() < 0) return std::unexpected(std::string("libsodium unavailable"));
    // Compared first so that another key gets its own message; a matching id proves nothing alone,
    // as the Ed25519 check still follows.
    if (sig.key_id != key.key_id)
        return std::unexpected(std::string("the signature was made with another key"));
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    const auto* message = reinterpret_cast<const unsigned char*>(data.data());
    std::size_t message_len = data.size();
    if (sig.prehashed) {
        // Unkeyed BLAKE2b with the maximum 64-byte output; the signature then covers these 64
        // bytes instead of the data.
        crypto_generichash(digest.data(), digest.size(), message, message_len, nullptr, 0);
        message = digest.data();
        message_len = digest.size();
    }
    if (crypto_sign_verify_detached(sig.signature.data(), message, message_len, key.key.data()) !=
        0)
        return std::unexpected(std::string("the signature does not match the file"));
    // The 64 signature bytes followed directly by the comment text, with no separator.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(),
                                    reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return std::unexpected(std::string("the trusted comment's signature does not match"));
    return {};
}

}  // namespace qorb::webview::plugins::minisign

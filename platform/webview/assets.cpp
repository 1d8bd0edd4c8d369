/*
 * Looks up the files built into the executable and decompresses them. AssetTable::get finds an
 * entry by binary search over the sorted span and passes its bytes to decode_brotli. decode_brotli
 * streams the output through a fixed buffer until the stream ends.
 */
#include "platform/webview/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <memory>

namespace qorb::webview {

std::string_view to_string(AssetError error) {
    switch (error) {
        case AssetError::NotFound:
            return "asset not found";
        case AssetError::Corrupt:
            return "embedded asset is corrupt";
    }
    // Reached only for a value outside the enumerators.
    return "asset error";
}

std::expected<std::string, AssetError> decode_brotli(std::string_view compressed) {
    // The unique_ptr destroys the decoder on every return path.
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::unexpected(AssetError::Corrupt);

    std::string out;
    auto* next_in = reinterpret_cast<const uint8_t*>(compressed.data());
    std::size_t avail_in = compressed.size();
    // A 64 KiB buffer is reused on each pass; the whole input is given at once.
    char chunk[64 * 1024];
    for (;;) {
        auto* next_out = reinterpret_cast<uint8_t*>(chunk);
        std::size_t avail_out = sizeof chunk;
        const BrotliDecoderResult result = BrotliDecoderDecompressStream(
            state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        // Only the bytes written are appended: if 1000 bytes of the chunk are still free, 65536 −
        // 1000 = 64536 bytes go into out.
        out.append(chunk, sizeof chunk - avail_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the table was built wrongly.
                if (avail_in != 0) return std::unexpected(AssetError::Corrupt);
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
                // The chunk is full; the loop hands the decoder a fresh one.
                continue;
            // All the input was supplied up front, so a request for more input means the stream
            // was cut short.
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
            case BROTLI_DECODER_RESULT_ERROR:
                return std::unexpected(AssetError::Corrupt);
        }
    }
}

const EmbeddedAsset* AssetTable::find(std::string_view path) const {
    // lower_bound relies on the sorted, duplicate-free order and finds the first entry whose path
    // is not less than `path`.
    const auto it =
        std::lower_bound(entries_.begin(), entries_.end(), path,
                         [](const EmbeddedAsset& e, std::string_view p) { return e.path < p; });
    // Returns null when the search ran past the end or landed on a different path.
    if (it == entries_.end() || it->path != path) return nullptr;
    return &*it;
}

std::expected<std::string, AssetError> AssetTable::get(std::string_view path) const {
    const EmbeddedAsset* asset = find(path);
    if (!asset) return std::unexpected(AssetError::NotFound);
    return decode_brotli(asset->brotli);
}

}  // namespace qorb::webview

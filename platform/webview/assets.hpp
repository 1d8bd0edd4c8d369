#pragma once
// Files built into the executable, keyed by URL path ("/index.html"), each stored as one bare
// Brotli stream and decompressed on every read. Tables are generated at build time by
// qorb_embed_assets() (embed_assets.cmake); the generated function is declared with
// QORB_EMBEDDED_ASSETS(name) and lives in namespace qorb::embedded.
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace qorb::webview {

struct EmbeddedAsset {
    std::string_view path;    // absolute URL path, starting with "/"
    std::string_view brotli;  // the compressed bytes
};

enum class AssetError { NotFound, Corrupt };

std::string_view to_string(AssetError error);

// Decompresses one bare Brotli stream.
std::expected<std::string, AssetError> decode_brotli(std::string_view compressed);

class AssetTable {
  public:
    // `sorted` must be ordered by path with no duplicates (the generator guarantees both).
    constexpr explicit AssetTable(std::span<const EmbeddedAsset> sorted) : entries_(sorted) {}

    const EmbeddedAsset* find(std::string_view path) const;
    // The decompressed bytes of the file at exactly this path.
    std::expected<std::string, AssetError> get(std::string_view path) const;
    std::span<const EmbeddedAsset> entries() const { return entries_; }

  private:
    std::span<const EmbeddedAsset> entries_;
};

}  // namespace qorb::webview

#define QORB_EMBEDDED_ASSETS(name)             \
    namespace qorb::embedded {                 \
    const ::qorb::webview::AssetTable& name(); \
    }

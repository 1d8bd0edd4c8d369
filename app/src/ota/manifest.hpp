#pragma once
// What the update service answers to a check: a manifest as JSON text inside a JSON string,
// and the Ed25519 signature of exactly that text. Both records are read strictly (a repeated
// key or a value of another type fails); unknown keys are ignored and an array of the values
// in field order stands in for an object.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorb::app::ota {

// What a server can make the application hold. A front-end bundle is some 10 MB in a few hundred
// files; the limits leave it room to grow and stop a server from filling memory or disk.
inline constexpr std::size_t kMaxCheckAnswerBytes = 1024 * 1024;
inline constexpr std::size_t kMaxBundleAssets = 4096;
inline constexpr std::uint64_t kMaxBundleBytes = 128 * 1024 * 1024;

struct OtaAsset {
    std::string path;  // "path": relative, "/" as separator
    std::string hash;  // "hash": SHA-256 of the bytes, 64 lower-case hexadecimal digits
    bool operator==(const OtaAsset&) const = default;
    // For debugging output: OtaAsset { path: "index.html", hash: "..." }
    std::string debug() const;
};

struct OtaManifest {
    std::string version;                       // "version"
    std::string bundle_hash;                   // "bundleHash"
    std::string assets_url;                    // "assetsUrl": relative until the check rewrites it
    std::vector<OtaAsset> assets;              // "assets", in download order
    std::optional<std::string> release_notes;  // "releaseNotes"
    std::string created_at;                    // "createdAt", kept as given
    bool operator==(const OtaManifest&) const = default;
    // For debugging output, every field by its name, the assets as a list.
    std::string debug() const;
};

struct OtaCheckResponse {
    std::string manifest;                  // the signed text, after JSON string unescaping
    std::optional<std::string> signature;  // standard base64 of 64 bytes
};

// The names a manifest may give, as every client checks them (the signing tool too): an asset
// path is relative, with no ".." anywhere and no backslash; the assets' address is a relative
// location under the update service (no "://", no "..", not beginning with "/").
bool asset_path_allowed(std::string_view path);
bool assets_url_allowed(std::string_view url);

std::expected<OtaCheckResponse, std::string> parse_check_response(std::string_view body);
std::expected<OtaManifest, std::string> parse_manifest(std::string_view text);

}  // namespace qorb::app::ota

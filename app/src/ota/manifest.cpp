/*
 * Turns the update service's check answer, and the manifest text it carries, into OtaCheckResponse
 * and OtaManifest, and holds the two name checks a manifest must pass. Each parser reads its text
 * with the strict JSON reader and opens it as a named record over a fixed key list. It then fills
 * the struct field by field in key order and returns the first error unchanged, so the earliest
 * faulty field is the one reported. The helpers turn a record slot into required or optional text,
 * and the debug methods print every field for logs.
 */
#include "app/src/ota/manifest.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common/debug_text.hpp"
#include "common/json.hpp"

namespace qorb::app::ota {
namespace {

namespace json = common::json;
using Json = json::Json;

// A missing slot and a JSON null both give an empty optional as success; only a present value that
// is not a string is an error, and that error comes from read_string.
std::expected<std::optional<std::string>, std::string> optional_text(const Json* value) {
    if (!value || value->is_null()) return std::optional<std::string>();
    auto text = json::read_string(*value);
    if (!text) return std::unexpected(text.error());
    return std::optional<std::string>(std::move(*text));
}

// require reports a missing key as the error, and a present value must then be a string; the check
// tests see this as "missing field `createdAt`" behind their own prefix.
std::expected<std::string, std::string> required_text(const json::Record& record,
                                                      std::size_t index) {
    auto value = record.require(index);
    if (!value) return std::unexpected(value.error());
    return json::read_string(**value);
}

std::expected<OtaAsset, std::string> read_asset(const Json& value) {
    auto record = json::Record::open(value, "OtaAsset", {"path", "hash"}, 2);
    if (!record) return std::unexpected(record.error());
    OtaAsset asset;
    // Member pointers let one loop read both keys; path is read before hash, so a bad path is the
    // error reported even when the hash is bad too.
    for (auto [index, field] : {std::pair{0u, &OtaAsset::path}, {1u, &OtaAsset::hash}}) {
        auto text = required_text(*record, index);
        if (!text) return std::unexpected(text.error());
        asset.*field = std::move(*text);
    }
    return asset;
}

}  // namespace

std::expected<OtaCheckResponse, std::string> parse_check_response(std::string_view body) {
    auto doc = json::parse_strict(body);
    if (!doc) return std::unexpected(doc.error());
    auto record = json::Record::open(*doc, "OtaCheckResponse", {"manifest", "signature"}, 1);
    if (!record) return std::unexpected(record.error());
    OtaCheckResponse response;
    auto manifest = required_text(*record, 0);
    if (!manifest) return std::unexpected(manifest.error());
    response.manifest = std::move(*manifest);
    auto signature = optional_text(record->get(1));
    if (!signature) return std::unexpected(signature.error());
    response.signature = std::move(*signature);
    return response;
}

std::expected<OtaManifest, std::string> parse_manifest(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    auto record = json::Record::open(
        *doc, "OtaManifest",
        {"version", "bundleHash", "assetsUrl", "assets", "releaseNotes", "createdAt"}, 6);
    if (!record) return std::unexpected(record.error());

    OtaManifest manifest;
    // Fields in declaration order, so the first fault reported is the first in the record.
    for (auto [index, field] : {std::pair{0u, &OtaManifest::version},
                                {1u, &OtaManifest::bundle_hash},
                                {2u, &OtaManifest::assets_url}}) {
        auto value = required_text(*record, index);
        if (!value) return std::unexpected(value.error());
        manifest.*field = std::move(*value);
    }
    auto assets = record->require(3);
    if (!assets) return std::unexpected(assets.error());
    // An absent key has already failed at require; a present value that is not an array, such as
    // 1, fails here before any element is read.
    if (!(*assets)->is_array()) return std::unexpected(json::invalid_type(**assets, "a sequence"));
    // Elements are read in array order and the first bad one ends the parse, so no partial asset
    // list is ever returned.
    for (const Json& item : **assets) {
        auto asset = read_asset(item);
        if (!asset) return std::unexpected(asset.error());
        manifest.assets.push_back(std::move(*asset));
    }
    auto notes = optional_text(record->get(4));
    if (!notes) return std::unexpected(notes.error());
    manifest.release_notes = std::move(*notes);
    // createdAt is read after the optional notes, yet it is required: a manifest without it fails
    // even when every other field is valid.
    auto created_at = required_text(*record, 5);
    if (!created_at) return std::unexpected(created_at.error());
    manifest.created_at = std::move(*created_at);
    return manifest;
}

// The check looks only at the text: "img/a.png" passes, while "../x", "/etc/x" and "a\b" fail; any
// ".." is refused, so a name like "a..b.png" fails as well.
bool asset_path_allowed(std::string_view path) {
    return path.find("..") == std::string_view::npos && !path.starts_with('/') &&
           path.find('\\') == std::string_view::npos;
}

bool assets_url_allowed(std::string_view url) {
    return url.find("://") == std::string_view::npos && url.find("..") == std::string_view::npos &&
           !url.starts_with('/');
}

std::string OtaAsset::debug() const {
    return fmt::format("OtaAsset {{ path: {}, hash: {} }}", common::debug_quoted(path),
                       common::debug_quoted(hash));
}

// Each asset prints through its own debug and the texts are joined with ", " inside brackets, so
// an empty list prints as [].
std::string OtaManifest::debug() const {
    std::vector<std::string> listed;
    for (const OtaAsset& asset : assets) listed.push_back(asset.debug());
    return fmt::format(
        "OtaManifest {{ version: {}, bundle_hash: {}, assets_url: {}, assets: [{}], "
        "release_notes: {}, created_at: {} }}",
        common::debug_quoted(version), common::debug_quoted(bundle_hash),
        common::debug_quoted(assets_url), fmt::join(listed, ", "),
        common::debug_optional(release_notes), common::debug_quoted(created_at));
}

}  // namespace qorb::app::ota

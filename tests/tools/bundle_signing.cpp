/*
 * Builds and publishes signed front-end bundles. read_folder gathers the files, and make_bundle
 * checks the paths and the assets URL against the client's own rules, hashes each file, derives
 * the bundle hash and signs the manifest text. publish or write_tree then expose the check answer
 * and each file under its content address. The manifest is signed as the exact text that
 * check_body carries as a JSON string, so the signature covers those bytes and not a reparsed
 * form. Refused input throws invalid_argument; file trouble throws runtime_error.
 */
#include "tests/tools/bundle_signing.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "app/src/ota/crypto.hpp"
#include "app/src/ota/manifest.hpp"
#include "app/src/ota/urls.hpp"
#include "platform/webview/media_types.hpp"

namespace qorb::tests::bundle {
namespace {

namespace fs = std::filesystem;

// The libsodium length macro counts a terminating NUL, so 32 bytes give a 45-byte buffer for 44
// base64 characters with padding.
std::string base64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

std::string read_whole(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Missing parent directories are created first, and an old file is truncated; the stream check
// after writing catches a failed open as well as a failed write.
void write_whole(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

void check_assets_url(const BundleSpec& spec) {
    if (!app::ota::assets_url_allowed(spec.assets_url))
        throw std::invalid_argument(fmt::format(
            "assets URL {:?}: clients take only a relative location (no \"://\", no \"..\", not "
            "beginning with \"/\")",
            spec.assets_url));
}

}  // namespace

std::string SigningKey::public_key_base64() const {
    return base64(public_key);
}

SigningKey key_from_seed(std::string_view seed) {
    // sodium_init returns 0, or 1 when already initialised, and a negative value only on failure;
    // it must run before the keypair call.
    if (sodium_init() < 0) throw std::runtime_error("libsodium unavailable");
    if (seed.size() != crypto_sign_SEEDBYTES) throw std::invalid_argument("seed must be 32 bytes");
    SigningKey key;
    key.secret.resize(crypto_sign_SECRETKEYBYTES);
    key.public_key.resize(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char*>(key.public_key.data()),
                             reinterpret_cast<unsigned char*>(key.secret.data()),
                             reinterpret_cast<const unsigned char*>(seed.data()));
    return key;
}

const SigningKey& test_key() {
    // The seed string is exactly 32 characters, so it passes the length check; the function-local
    // static builds the pair once and returns the same object to every caller.
    static const SigningKey key = key_from_seed("qorb front-end test signing seed");
    return key;
}

std::string Bundle::check_body() const {
    // ordered_json keeps insertion order, so the answer reads manifest then signature, and the
    // manifest goes in as a string value holding its signed text unchanged.
    nlohmann::ordered_json body;
    body["manifest"] = manifest;
    body["signature"] = signature;
    return body.dump();
}

std::string Bundle::asset_name(const BundleFile& file) {
    const std::string_view ext = webview::path_extension(file.path);
    return ext.empty() ? file.hash : fmt::format("{}.{}", file.hash, ext);
}

std::vector<BundleFile> read_folder(const fs::path& dir) {
    std::vector<BundleFile> files;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        // A link would publish whatever it points at, inside the folder or not.
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        files.push_back(
            {entry.path().lexically_relative(dir).generic_string(), read_whole(entry.path()), ""});
    }
    // Sorting by path makes the result independent of the order in which the directory iterator
    // yields entries.
    std::ranges::sort(files, {}, &BundleFile::path);
    return files;
}

std::string sign(std::string_view manifest, const SigningKey& key) {
    // The signature has a fixed length of 64 bytes, so the length output is passed as null; its
    // base64 form is 88 characters.
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(manifest.data()),
                         manifest.size(),
                         reinterpret_cast<const unsigned char*>(key.secret.data()));
    return base64(std::string_view(reinterpret_cast<const char*>(sig), sizeof sig));
}

Bundle make_bundle(std::vector<BundleFile> files, const BundleSpec& spec, const SigningKey& key) {
    check_assets_url(spec);
    for (const auto& file : files)
        if (!app::ota::asset_path_allowed(file.path))
            throw std::invalid_argument(fmt::format(
                "file {:?}: clients refuse a path with \"..\" anywhere, a backslash or a leading "
                "\"/\"",
                file.path));
    Bundle bundle;
    std::vector<std::string> lines;
    for (auto& file : files) {
        file.hash = app::ota::sha256_hex(file.bytes);
        lines.push_back(fmt::format("{}  {}\n", file.hash, file.path));
    }
    // The lines are sorted by their full text, which begins with the hash, so the listing and the
    // bundle hash do not depend on the order of `files`.
    std::ranges::sort(lines);
    std::string listing;
    for (const auto& line : lines) listing += line;
    bundle.bundle_hash = app::ota::sha256_hex(listing);

    nlohmann::ordered_json manifest;
    manifest["version"] = spec.version;
    manifest["bundleHash"] = bundle.bundle_hash;
    manifest["assetsUrl"] = spec.assets_url;
    manifest["assets"] = nlohmann::ordered_json::array();
    for (const auto& file : files)
        manifest["assets"].push_back({{"path", file.path}, {"hash", file.hash}});
    manifest["releaseNotes"] =
        spec.release_notes ? nlohmann::ordered_json(*spec.release_notes) : nullptr;
    manifest["createdAt"] = spec.created_at;
    // This two-space-indented dump is the exact text signed next; reformatting it afterwards would
    // break verification.
    bundle.manifest = manifest.dump(2);
    bundle.signature = sign(bundle.manifest, key);
    bundle.files = std::move(files);
    return bundle;
}

std::string check_path() {
    // check_url needs an origin, so a placeholder origin is passed and then stripped, leaving only
    // the path; value() throws if check_url yields nothing.
    constexpr std::string_view origin = "http://origin";
    return app::ota::check_url(origin).value().substr(origin.size());
}

void publish(http::testing::FixtureServer& server, const Bundle& bundle, const BundleSpec& spec) {
    server.route(check_path(), {.statuses = {200},
                                .body = bundle.check_body(),
                                .headers = {{"Content-Type", "application/json"}}});
    for (const auto& file : bundle.files)
        server.route(fmt::format("/updates/{}/{}", spec.assets_url, Bundle::asset_name(file)),
                     {.statuses = {200}, .body = file.bytes});
}

void write_tree(const fs::path& out, const Bundle& bundle, const BundleSpec& spec) {
    // The URL is checked again here because it is joined into a filesystem path under `out`.
    check_assets_url(spec);
    write_whole(out / "check.json", bundle.check_body());
    for (const auto& file : bundle.files)
        write_whole(out / "updates" / spec.assets_url / Bundle::asset_name(file), file.bytes);
}

}  // namespace qorb::tests::bundle

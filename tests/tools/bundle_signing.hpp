#pragma once
// Turns a folder of front-end files into a signed bundle as the update service publishes it: a
// manifest listing every file with its SHA-256, the Ed25519 signature of the manifest's exact
// text, the check answer carrying both, and the files under their content addresses
// ("<sha256>.<extension>"). Used by the tests (served from the loopback fixture server) and by
// the qorb-bundle program, with which a maintainer publishes a front-end.
//
// The bundle hash names the bundle's directory on the client: the SHA-256 of the lines
// "<file hash>  <path>\n", sorted by path, so equal contents under equal paths give equal hashes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/testing/fixture_server.hpp"

namespace qorb::tests::bundle {

struct SigningKey {
    std::string secret;      // 64 bytes, libsodium's secret-key form
    std::string public_key;  // 32 bytes

    std::string public_key_base64() const;
};

// The key pair of a 32-byte seed.
SigningKey key_from_seed(std::string_view seed);
// The tests' key, made from a fixed seed; never the key of a real deployment.
const SigningKey& test_key();

struct BundleFile {
    std::string path;  // relative, "/" as separator
    std::string bytes;
    std::string hash;  // filled in by make_bundle
};

struct BundleSpec {
    std::string version = "1.0.0";
    std::string assets_url = "bundles";  // relative to "{base}/updates/"
    std::optional<std::string> release_notes;
    std::string created_at = "2026-01-01T00:00:00Z";
};

struct Bundle {
    std::string bundle_hash;
    std::vector<BundleFile> files;
    std::string manifest;   // the signed text
    std::string signature;  // standard base64

    // {"manifest": <manifest as a JSON string>, "signature": <signature>}
    std::string check_body() const;
    // "<hash>.<ext>" (or "<hash>" for a path without extension): the file's content address.
    static std::string asset_name(const BundleFile& file);
};

// Every regular file under `dir`, by relative path, in path order; symbolic links are skipped.
std::vector<BundleFile> read_folder(const std::filesystem::path& dir);

// Refuses (std::invalid_argument) a file path or an assets URL that clients refuse.
Bundle make_bundle(std::vector<BundleFile> files, const BundleSpec& spec, const SigningKey& key);
// Signs a manifest text as it stands (for manifests a test writes by hand).
std::string sign(std::string_view manifest, const SigningKey& key);

// The path of the check request under the service's origin.
std::string check_path();

// Routes the check request to the bundle's check answer and every file to its content address
// under "/updates/{assets_url}/".
void publish(http::testing::FixtureServer& server, const Bundle& bundle, const BundleSpec& spec);

// Writes "check.json" and "updates/{assets_url}/<content address>" under `out`, the tree a
// static web server publishes.
void write_tree(const std::filesystem::path& out, const Bundle& bundle, const BundleSpec& spec);

}  // namespace qorb::tests::bundle

// The download of the pending manifest's bundle. Files are content-addressed: a file counts only
// when its SHA-256 equals the signed manifest's hash, so it may come from wherever the right bytes
// already are. Sources in order: the same path in an earlier copy of this very bundle, the same
// path in the front-end built into the program, a file of this run with the same hash, the
// network. The bundle is assembled in ".downloading-<hash>" and renamed into place only when
// every file is present; any failure removes the assembly directory and changes no state.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "app/src/ota/crypto.hpp"
#include "app/src/ota/files.hpp"
#include "app/src/ota/manager.hpp"
#include "app/src/ota/urls.hpp"
#include "common/files.hpp"

namespace qorb::app::ota {
namespace {

namespace fs = std::filesystem;

constexpr int kAttempts = 3;
// The pause after failed attempt n (counting from 1).
constexpr std::array<std::chrono::milliseconds, kAttempts - 1> kRetryPauses{
    std::chrono::milliseconds(500), std::chrono::milliseconds(1000)};

std::expected<fs::path, std::string> checked_join(const fs::path& work, const std::string& path) {
    if (path.find("..") != std::string::npos || path.starts_with('/') ||
        path.find('\\') != std::string::npos)
        return std::unexpected(fmt::format("Invalid asset path in manifest: {}", path));
    const fs::path base = work.lexically_normal();
    const fs::path joined = (base / path).lexically_normal();
    const auto [left, right] =
        std::mismatch(base.begin(), base.end(), joined.begin(), joined.end());
    if (left != base.end())
        return std::unexpected(fmt::format("Path traversal detected: {}", path));
    return joined;
}

std::optional<std::string> read_matching(const fs::path& path, std::string_view hash) {
    auto bytes = common::read_file(path);
    if (!bytes || sha256_hex(*bytes) != hash) return std::nullopt;
    return bytes;
}

}  // namespace

asio::awaitable<std::expected<std::string, std::string>> OtaManager::fetch_asset(
    const OtaManifest& manifest, const OtaAsset& asset) {
    const std::string url = asset_url(manifest.assets_url, asset.path, asset.hash);
    std::string failure;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1) co_await options_.pause(kRetryPauses[attempt - 2]);
        http::Request request;
        request.url = url;
        auto transfer = http_->start(std::move(request));
        auto head = co_await transfer->head();
        if (!head) {
            failure = fmt::format("Failed to download {}: {}", asset.path, head.error().message);
            continue;
        }
        const int status = head->status;
        if (status >= 500 && status <= 599) {
            transfer->cancel();
            failure = fmt::format("Failed to download {}: {}", asset.path, status_text(*head));
            continue;
        }
        if (!head->success()) {
            transfer->cancel();
            co_return std::unexpected(
                fmt::format("Failed to download {}: {}", asset.path, status_text(*head)));
        }
        auto response = co_await transfer->finish();
        if (!response) {
            failure = fmt::format("Failed to read {}: {}", asset.path, response.error().message);
            continue;
        }
        const std::string got = sha256_hex(response->body);
        if (got != asset.hash) {
            failure = fmt::format("Hash mismatch for {}: expected {}, got {}", asset.path,
                                  asset.hash, got);
            continue;
        }
        co_return std::move(response->body);
    }
    co_return std::unexpected(failure);
}

asio::awaitable<Result> OtaManager::assemble(const OtaManifest& manifest,
                                             const fs::path& destination, const fs::path& work) {
    std::map<std::string, fs::path> fetched;  // asset hash -> a file of this run with it
    for (const OtaAsset& asset : manifest.assets) {
        auto target = checked_join(work, asset.path);
        if (!target) co_return std::unexpected(target.error());
        if (target->has_parent_path()) {
            std::error_code error;
            fs::create_directories(target->parent_path(), error);
            if (error)
                co_return std::unexpected(
                    fmt::format("Failed to create dir: {}", error_text(error)));
        }

        if (auto existing = read_matching(destination / asset.path, asset.hash)) {
            if (auto w = write_file(*target, *existing); !w)
                co_return std::unexpected(
                    fmt::format("Failed to copy existing {}: {}", asset.path, w.error()));
            continue;
        }
        if (options_.embedded) {
            // The embedded table is keyed by URL path: "/index.html", not "index.html".
            auto embedded = options_.embedded->get("/" + asset.path);
            if (embedded && sha256_hex(*embedded) == asset.hash) {
                if (auto w = write_file(*target, *embedded); !w)
                    co_return std::unexpected(
                        fmt::format("Failed to copy embedded {}: {}", asset.path, w.error()));
                continue;
            }
        }
        if (auto same = fetched.find(asset.hash); same != fetched.end()) {
            std::error_code error;
            fs::copy_file(same->second, *target, fs::copy_options::overwrite_existing, error);
            if (error)
                co_return std::unexpected(
                    fmt::format("Failed to copy dedup {}: {}", asset.path, error_text(error)));
            continue;
        }
        auto bytes = co_await fetch_asset(manifest, asset);
        if (!bytes) co_return std::unexpected(bytes.error());
        if (auto w = write_file(*target, *bytes); !w)
            co_return std::unexpected(fmt::format("Failed to write {}: {}", asset.path, w.error()));
        fetched[asset.hash] = *target;
    }
    co_return Result{};
}

asio::awaitable<Result> OtaManager::download_update() {
    auto serial = co_await download_lock_.lock();
    std::optional<OtaManifest> manifest;
    {
        auto guard = co_await manifest_lock_.read();
        manifest = pending_manifest_;
    }
    if (!manifest) co_return std::unexpected("No pending update");

    auto destination = layout_.bundle_dir(manifest->bundle_hash);
    if (!destination) co_return std::unexpected(destination.error());
    const fs::path work = layout_.download_dir(manifest->bundle_hash);
    remove_tree(work);
    {
        std::error_code error;
        fs::create_directories(work, error);
        if (error)
            co_return std::unexpected(
                fmt::format("Failed to create temp dir: {}", error_text(error)));
    }

    if (auto assembled = co_await assemble(*manifest, *destination, work); !assembled) {
        remove_tree(work);
        co_return assembled;
    }
    remove_tree(*destination);
    {
        std::error_code error;
        fs::rename(work, *destination, error);
        if (error) {
            remove_tree(work);
            co_return std::unexpected(
                fmt::format("Failed to finalize bundle: {}", error_text(error)));
        }
    }

    {
        auto guard = co_await state_lock_.write();
        state_.pending_bundle_hash = manifest->bundle_hash;
        state_.pending_version = manifest->version;
        state_.runtime_version = std::string(kRuntimeVersion);
        state_.binary_version = std::string(kBinaryVersion);
    }
    co_return co_await save_state();
}

}  // namespace qorb::app::ota

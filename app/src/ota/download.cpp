// The download of the pending manifest's bundle. Files are content-addressed: a file counts only
// when its SHA-256 equals the signed manifest's hash, so it may come from wherever the right bytes
// already are. Sources in order: the same path in an earlier copy of this very bundle, the same
// path in the front-end built into the program, a file of this run with the same hash, the
// network. Fetched files go to disk piece by piece while they are hashed; a bundle larger than
// kMaxBundleBytes is refused. The bundle is assembled in ".downloading-<hash>" and renamed into
// place only when every file is present; any failure removes the assembly directory and changes no
// state.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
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
    if (!asset_path_allowed(path))
        return std::unexpected(fmt::format("Invalid asset path in manifest: {}", path));
    const fs::path base = work.lexically_normal();
    const fs::path joined = (base / path).lexically_normal();
    const auto [left, right] =
        std::mismatch(base.begin(), base.end(), joined.begin(), joined.end());
    if (left != base.end())
        return std::unexpected(fmt::format("Path traversal detected: {}", path));
    return joined;
}

// A downloaded file on its way to disk: written and hashed piece by piece on the HTTP client's
// worker thread as the pieces arrive, never held whole, and refused once it outgrows its room.
class StreamedFile {
  public:
    struct Done {
        std::uint64_t bytes = 0;
        std::string hash;
    };
    struct Failure {
        bool too_large = false;
        std::string text;
    };

    static std::expected<std::shared_ptr<StreamedFile>, std::string> open(const fs::path& path,
                                                                          std::uint64_t room) {
        const int fd =
            ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return std::unexpected(error_text(std::error_code(errno, std::generic_category())));
        return std::make_shared<StreamedFile>(fd, room);
    }
    StreamedFile(int fd, std::uint64_t room) : fd_(fd), room_(room) {}
    ~StreamedFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    StreamedFile(const StreamedFile&) = delete;
    StreamedFile& operator=(const StreamedFile&) = delete;

    // The request's `on_data`: false ends the transfer.
    bool take(std::string_view piece) {
        if (bytes_ + piece.size() > room_) {
            too_large_ = true;
            return false;
        }
        if (auto written = common::write_all(fd_, piece); !written) {
            error_ = error_text(written.error());
            return false;
        }
        sha_.update(piece);
        bytes_ += piece.size();
        return true;
    }

    // Once the transfer has ended.
    std::expected<Done, Failure> close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && !error_)
            error_ = error_text(std::error_code(errno, std::generic_category()));
        if (too_large_) return std::unexpected(Failure{true, {}});
        if (error_) return std::unexpected(Failure{false, *error_});
        return Done{bytes_, sha_.hex()};
    }

  private:
    int fd_;
    const std::uint64_t room_;
    std::uint64_t bytes_ = 0;
    Sha256 sha_;
    bool too_large_ = false;
    std::optional<std::string> error_;
};

}  // namespace

asio::awaitable<std::expected<std::uint64_t, std::string>> OtaManager::fetch_asset(
    const OtaManifest& manifest, const OtaAsset& asset, const fs::path& target,
    std::uint64_t room) {
    const std::string url = asset_url(manifest.assets_url, asset.path, asset.hash);
    std::string failure;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (attempt > 1) co_await options_.pause(kRetryPauses[attempt - 2]);
        auto sink = StreamedFile::open(target, room);
        if (!sink)
            co_return std::unexpected(
                fmt::format("Failed to write {}: {}", asset.path, sink.error()));
        http::Request request;
        request.url = url;
        request.on_data = [sink = *sink](std::string_view piece) { return sink->take(piece); };
        auto transfer = http_->start(std::move(request));
        auto head = co_await transfer->head();
        if (!head) {
            failure = fmt::format("Failed to download {}: {}", asset.path, head.error().message);
            continue;
        }
        const int status = head->status;
        if (!head->success()) {
            // The file is written by the worker thread until the transfer has ended.
            transfer->cancel();
            co_await transfer->finish();
            failure = fmt::format("Failed to download {}: {}", asset.path, status_text(*head));
            if (status >= 500 && status <= 599) continue;
            co_return std::unexpected(failure);
        }
        auto response = co_await transfer->finish();
        auto streamed = (*sink)->close();
        if (!streamed) {
            if (streamed.error().too_large)
                co_return std::unexpected(
                    fmt::format("Failed to download {}: the bundle is larger than {} bytes",
                                asset.path, kMaxBundleBytes));
            co_return std::unexpected(
                fmt::format("Failed to write {}: {}", asset.path, streamed.error().text));
        }
        if (!response) {
            failure = fmt::format("Failed to read {}: {}", asset.path, response.error().message);
            continue;
        }
        if (streamed->hash != asset.hash) {
            failure = fmt::format("Hash mismatch for {}: expected {}, got {}", asset.path,
                                  asset.hash, streamed->hash);
            continue;
        }
        co_return streamed->bytes;
    }
    co_return std::unexpected(failure);
}

asio::awaitable<Result> OtaManager::assemble(const OtaManifest& manifest,
                                             const fs::path& destination, const fs::path& work) {
    std::map<std::string, fs::path> fetched;  // asset hash -> a file of this run with it
    std::uint64_t total = 0;                  // bytes of the bundle so far
    const auto too_large = [&](const OtaAsset& asset) {
        return std::unexpected(
            fmt::format("Failed to download {}: the bundle is larger than {} bytes", asset.path,
                        kMaxBundleBytes));
    };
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

        // A file larger than the room left is passed over unread: bytes with this hash would
        // make the bundle too large from any source, and the next one says so.
        if (auto existing = read_file_no_link(destination / asset.path, kMaxBundleBytes - total);
            existing && sha256_hex(*existing) == asset.hash) {
            total += existing->size();
            if (auto w = write_file(*target, *existing); !w)
                co_return std::unexpected(
                    fmt::format("Failed to copy existing {}: {}", asset.path, w.error()));
            continue;
        }
        if (options_.embedded) {
            // The embedded table is keyed by URL path: "/index.html", not "index.html".
            auto embedded = options_.embedded->get("/" + asset.path);
            if (embedded && sha256_hex(*embedded) == asset.hash) {
                if ((total += embedded->size()) > kMaxBundleBytes) co_return too_large(asset);
                if (auto w = write_file(*target, *embedded); !w)
                    co_return std::unexpected(
                        fmt::format("Failed to copy embedded {}: {}", asset.path, w.error()));
                continue;
            }
        }
        if (auto same = fetched.find(asset.hash); same != fetched.end()) {
            std::error_code error;
            if ((total += fs::file_size(same->second, error)) > kMaxBundleBytes)
                co_return too_large(asset);
            fs::copy_file(same->second, *target, fs::copy_options::overwrite_existing, error);
            if (error)
                co_return std::unexpected(
                    fmt::format("Failed to copy dedup {}: {}", asset.path, error_text(error)));
            continue;
        }
        auto size = co_await fetch_asset(manifest, asset, *target, kMaxBundleBytes - total);
        if (!size) co_return std::unexpected(size.error());
        total += *size;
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

#pragma once
// The front-end bundle manager: one per process, created by the setup hook before anything
// else and reached by every bundle operation through get_ota_manager().
//
// A bundle is a set of files named by relative paths, identified by a hexadecimal hash and kept
// in its own directory (layout.hpp). The *active* bundle is what the web view shows through the
// "ota" scheme; the *pending* one is downloaded and verified but not yet switched to; with no
// active bundle the window shows the front-end built into the program.
//
// Locking contract:
// - `state` and `pending_manifest` are asynchronous read-write locks. No operation holds the
//   write lock of `state` together with another lock; status() alone holds two at once, the
//   read lock of `state` first, then the read lock of `pending_manifest`.
// - `active_bundle` is a copy of the state's active hash behind a plain shared mutex, held only
//   for an assignment, a copy or one path lookup, so the scheme handler never waits on a task.
// - Saves are serialised by their own lock (taken before the read lock of `state`): each save
//   writes the state current when it runs, to a temporary file that is flushed and then renamed,
//   so two saves can neither tear the file nor leave an older state behind the newer one.
// - Downloads are serialised by their own lock: a second download waits until the first has
//   finished, then runs (and then finds the files of the first in place). Two at once would
//   share one assembly directory.
// - Network requests, pauses and file copies run with no state lock held.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "app/src/core/app_paths.hpp"
#include "app/src/core/events.hpp"
#include "app/src/ota/layout.hpp"
#include "app/src/ota/manifest.hpp"
#include "app/src/ota/state.hpp"
#include "platform/http/client.hpp"
#include "platform/webview/assets.hpp"
#include "runtime/async_lock.hpp"

namespace qorb::app::ota {

using Result = std::expected<void, std::string>;

// The web-view layer's name, part of the User-Agent and of the update addresses.
inline constexpr std::string_view kFrameworkName = "webview";
inline constexpr std::string_view kOsName = "macos";
inline constexpr std::string_view kOtaRootUrl = "ota://localhost/";
// The page "ota://localhost/" shows.
inline constexpr std::string_view kIndexFile = "index.html";
inline constexpr std::string_view kReloadEvent = "ota-reload";

// Deployment values of the update service (build settings; tests give a loopback fixture).
struct UpdateService {
    std::string base_url;    // an origin, no trailing slash
    std::string public_key;  // Ed25519, standard base64 of 32 bytes; decoded at every check
};

// The build's values: the CMake cache variables QORB_OTA_BASE_URL and QORB_OTA_PUBLIC_KEY.
UpdateService built_in_update_service();
// The service the application uses: the build's, unless a test build of the application named
// another (its loopback fixture and test key) before start-up. Nothing read at run time can.
UpdateService update_service();
void use_update_service(UpdateService service);

// The application's window "main", as bundle code needs it. Any thread.
class MainWindow {
  public:
    virtual ~MainWindow() = default;
    // Points the window "main" at `url`: false when there is no such window, the framework's
    // text when navigation failed.
    virtual std::expected<bool, std::string> navigate(const std::string& url) = 0;
};

struct OtaOptions {
    // The runtime the manager's HTTP client completes into, and whose end shuts it down.
    asio::any_io_executor executor;
    std::filesystem::path app_data_dir;
    UpdateService service;
    const webview::AssetTable* embedded = nullptr;  // the front-end built into the program
    std::shared_ptr<MainWindow> window;             // none: every reload goes out as an event
    std::shared_ptr<EventSink> events;              // none: events are dropped
    // The pause between two download attempts; a timer unless a test records them.
    std::function<asio::awaitable<void>(std::chrono::milliseconds)> pause;
};

// Result of ota_get_status and ota_check_update; JSON keys in this order.
struct OtaStatus {
    bool has_update = false;                         // "hasUpdate"
    bool has_pending = false;                        // "hasPending"
    std::optional<std::string> active_version;       // "activeVersion"
    std::optional<std::string> current_bundle_hash;  // "currentBundleHash"
    std::optional<std::string> pending_version;      // "pendingVersion"
    std::optional<std::string> pending_bundle_hash;  // "pendingBundleHash"
    std::optional<std::string> release_notes;        // "releaseNotes"
    bool operator==(const OtaStatus&) const = default;
};

nlohmann::ordered_json to_json(const OtaStatus& status);

class OtaManager {
  public:
    // The start-up steps: read the state file, apply the version gate (rewriting the file when
    // it resets), remove interrupted downloads, build the HTTP client. Ends the program with
    // "Failed to create HTTP client" when the client cannot be built.
    static std::shared_ptr<OtaManager> create(OtaOptions options);

    const Layout& layout() const { return layout_; }
    std::expected<std::filesystem::path, std::string> bundle_dir(std::string_view hash) const {
        return layout_.bundle_dir(hash);
    }
    std::optional<std::string> active_bundle() const;
    // The path of an existing file or directory `relative` inside the active bundle, looked up
    // under the lock of `active_bundle`.
    std::optional<std::filesystem::path> resolve_active_asset(std::string_view relative) const;

    asio::awaitable<Result> save_state();
    asio::awaitable<OtaStatus> status();

    asio::awaitable<Result> check_update(std::string js_version);
    asio::awaitable<Result> download_update();
    asio::awaitable<Result> activate_pending();
    asio::awaitable<Result> reset();
    // Activation, then the window "main" pointed at the active bundle (or "ota-reload" sent
    // when there is no such window).
    asio::awaitable<Result> activate_and_reload();

    // A copy of the state, for tests and the start-up navigation.
    asio::awaitable<OtaState> state();

    // For debugging output: OtaManager { app_handle: ..., state: OtaState { ... },
    // pending_manifest: ..., active_bundle: ..., http: ... }, taken under the locks status()
    // takes.
    asio::awaitable<std::string> debug();

  private:
    OtaManager(OtaOptions options, OtaState state, std::shared_ptr<http::Client> http);

    struct Source;
    // Fetches one file into `target`; its size, at most `room` bytes.
    asio::awaitable<std::expected<std::uint64_t, std::string>> fetch_asset(
        const OtaManifest& manifest, const OtaAsset& asset, const std::filesystem::path& target,
        std::uint64_t room);
    asio::awaitable<Result> assemble(const OtaManifest& manifest,
                                     const std::filesystem::path& destination,
                                     const std::filesystem::path& work);

    OtaOptions options_;
    Layout layout_;

    runtime::AsyncRwLock state_lock_;
    OtaState state_;
    runtime::AsyncRwLock manifest_lock_;
    std::optional<OtaManifest> pending_manifest_;
    mutable std::shared_mutex active_lock_;
    std::optional<std::string> active_bundle_;
    std::shared_ptr<http::Client> http_;

    runtime::AsyncMutex save_lock_;
    runtime::AsyncMutex download_lock_;
};

// The process-wide manager. Setting it twice ends the program with
// "OTA manager already initialized". It is bound to the runtime: the application releases it
// after the runtime has stopped and before the runtime is destroyed.
void init_ota_manager(OtaOptions options);
std::shared_ptr<OtaManager> get_ota_manager();
void release_ota_manager();

}  // namespace qorb::app::ota

/*
 * Runs the bundle manager's start-up and the state and status operations. create reads the state
 * file without following a link, resets it through the version gate, removes bundle directories
 * the resulting state does not name, and then builds the HTTP client. After that, readers copy
 * state under the asynchronous read locks. save_state serialises under the save lock and the state
 * read lock, then writes atomically on a blocking thread. The process-wide instance is kept behind
 * a plain mutex.
 */
#include "app/src/ota/manager.hpp"

#include <fmt/format.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <mutex>

#include "app/src/ota/fatal.hpp"
#include "app/src/ota/files.hpp"
#include "common/debug_text.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "runtime/runtime.hpp"

namespace qorb::app::ota {
namespace {

namespace fs = std::filesystem;

OtaState read_state_file(const fs::path& path) {
    // A link in its place could point the version gate's rewrite at any file of the user.
    auto text = read_file_no_link(path);
    // A missing, unreadable or unparsable file all give a default state, the same as a first
    // start.
    if (!text) return {};
    auto state = parse_ota_state(*text);
    return state ? *state : OtaState{};
}

// A reset state is written in place: nothing can be lost by a torn write of a state that only
// names the two versions, and the next start resets it again.
OtaState apply_version_gate(OtaState state, const Layout& layout) {
    if (!needs_version_reset(state)) return state;
    state = fresh_ota_state();
    std::error_code ignored;
    // On a first start the ota directory does not exist yet; failures here and in the write are
    // ignored, because the next start runs the gate again.
    fs::create_directories(layout.state_path().parent_path(), ignored);
    if (auto text = serialize_ota_state(state)) (void)write_file(layout.state_path(), *text);
    return state;
}

// Interrupted downloads, and bundles the state no longer names (replaced while pending, or
// forgotten by the version gate): nothing would ever serve or remove them.
void remove_unnamed_bundles(const Layout& layout, const OtaState& state) {
    std::error_code error;
    fs::directory_iterator it(layout.bundles_dir(), error);
    if (error) return;
    // Paths are collected first and removed afterwards, so the directory being iterated is not
    // changed underneath the iterator.
    std::vector<fs::path> unnamed;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        // An empty optional never equals a name. A ".downloading-<hash>" entry never matches a
        // hash either. Example: active "ab12" and no pending bundle means "cd34" and
        // ".downloading-ab12" are both removed.
        if (name != state.active_bundle_hash && name != state.pending_bundle_hash)
            unnamed.push_back(entry.path());
    }
    for (const auto& path : unnamed) remove_tree(path);
}

asio::awaitable<void> timer_pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
}

http::ClientOptions update_client_options() {
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(60);
    options.connect_timeout = std::chrono::seconds(10);
    // For example "QORB-webview/" followed by kBinaryVersion.
    options.user_agent = fmt::format("QORB-{}/{}", kFrameworkName, kBinaryVersion);
    return options;
}

std::mutex global_mutex;
std::shared_ptr<OtaManager> global_manager;

}  // namespace

nlohmann::ordered_json to_json(const OtaStatus& status) {
    using common::json::value_or_null;
    return {
        {"hasUpdate", status.has_update},
        {"hasPending", status.has_pending},
        {"activeVersion", value_or_null(status.active_version)},
        {"currentBundleHash", value_or_null(status.current_bundle_hash)},
        {"pendingVersion", value_or_null(status.pending_version)},
        {"pendingBundleHash", value_or_null(status.pending_bundle_hash)},
        {"releaseNotes", value_or_null(status.release_notes)},
    };
}

OtaManager::OtaManager(OtaOptions options, OtaState state, std::shared_ptr<http::Client> http)
    : options_(std::move(options)),
      layout_(options_.app_data_dir),
      state_(std::move(state)),
      active_bundle_(state_.active_bundle_hash),
      http_(std::move(http)) {
    // Tests pass their own pause; otherwise a steady timer on the coroutine's executor is used.
    if (!options_.pause) options_.pause = timer_pause;
}

std::shared_ptr<OtaManager> OtaManager::create(OtaOptions options) {
    const Layout layout(options.app_data_dir);
    // The gate runs before the cleanup, so bundles that a reset forgets are removed in the same
    // start.
    OtaState state = apply_version_gate(read_state_file(layout.state_path()), layout);
    remove_unnamed_bundles(layout, state);

    auto http = http::Client::create(asio::query(options.executor, asio::execution::context),
                                     update_client_options());
    if (!http) fatal("Failed to create HTTP client");
    return std::shared_ptr<OtaManager>(
        new OtaManager(std::move(options), std::move(state), std::move(*http)));
}

std::optional<std::string> OtaManager::active_bundle() const {
    std::shared_lock lock(active_lock_);
    return active_bundle_;
}

std::optional<fs::path> OtaManager::resolve_active_asset(std::string_view relative) const {
    std::shared_lock lock(active_lock_);
    if (!active_bundle_) return std::nullopt;
    // The hash is validated again here, so a malformed hash in the state file serves nothing.
    auto dir = layout_.bundle_dir(*active_bundle_);
    if (!dir) return std::nullopt;
    return resolve_without_links(*dir, relative);
}

asio::awaitable<OtaState> OtaManager::state() {
    auto guard = co_await state_lock_.read();
    co_return state_;
}

asio::awaitable<Result> OtaManager::save_state() {
    // The save lock is taken first, as the header's contract requires. The state read lock is then
    // held through the blocking write, so no writer can change state_ until the file is written.
    auto serial = co_await save_lock_.lock();
    auto guard = co_await state_lock_.read();
    const fs::path path = layout_.state_path();
    auto text = serialize_ota_state(state_);
    // Flushing can stall on a busy disk: keep it off the runtime threads.
    auto write = [&]() -> Result {
        std::error_code error;
        if (path.has_parent_path()) {
            fs::create_directories(path.parent_path(), error);
            if (error) return std::unexpected(error_text(error));
        }
        // A serialisation error is reported only after the directory step has run.
        if (!text) return std::unexpected(text.error());
        auto written = common::write_file_atomically(path, *text, 0644);
        if (written) return {};
        const auto reason = error_text(written.error().error);
        if (written.error().step == common::WriteStep::Temporary)
            return std::unexpected(fmt::format("Failed to write temp state: {}", reason));
        return std::unexpected(fmt::format("Failed to rename state file: {}", reason));
    };
    co_return co_await runtime::blocking(runtime::BlockingKind::files, std::move(write));
}

asio::awaitable<OtaStatus> OtaManager::status() {
    auto state_guard = co_await state_lock_.read();
    auto manifest_guard = co_await manifest_lock_.read();
    OtaStatus status;
    const auto& manifest = pending_manifest_;
    status.has_update = manifest.has_value();
    status.has_pending = state_.pending_bundle_hash.has_value();
    status.active_version = state_.active_version;
    status.current_bundle_hash = state_.active_bundle_hash;
    status.pending_version = state_.pending_version;
    // Values from the state take precedence; the manifest fills in only what the state lacks.
    // Example: no pending version in the state and a manifest at "1.2" gives pendingVersion "1.2".
    if (!status.pending_version && manifest) status.pending_version = manifest->version;
    status.pending_bundle_hash = state_.pending_bundle_hash;
    if (!status.pending_bundle_hash && manifest) status.pending_bundle_hash = manifest->bundle_hash;
    if (manifest) status.release_notes = manifest->release_notes;
    co_return status;
}

asio::awaitable<std::string> OtaManager::debug() {
    auto state_guard = co_await state_lock_.read();
    auto manifest_guard = co_await manifest_lock_.read();
    // The user agent and timeouts are rebuilt from update_client_options rather than read back
    // from http_.
    const auto client = update_client_options();
    co_return fmt::format(
        "OtaManager {{ app_handle: AppHandle {{ app_data_dir: {} }}, state: {}, "
        "pending_manifest: {}, active_bundle: {}, http: Client {{ user_agent: {}, timeout_ms: {}, "
        "connect_timeout_ms: {} }} }}",
        common::debug_quoted(options_.app_data_dir.string()), state_.debug(),
        pending_manifest_ ? fmt::format("Some({})", pending_manifest_->debug()) : "None",
        common::debug_optional(active_bundle()), common::debug_quoted(client.user_agent),
        client.timeout->count(), client.connect_timeout->count());
}

void init_ota_manager(OtaOptions options) {
    // The start-up file work runs before the mutex is taken; the duplicate check happens
    // afterwards.
    auto manager = OtaManager::create(std::move(options));
    std::lock_guard lock(global_mutex);
    if (global_manager) fatal("OTA manager already initialized");
    global_manager = std::move(manager);
}

std::shared_ptr<OtaManager> get_ota_manager() {
    std::lock_guard lock(global_mutex);
    return global_manager;
}

void release_ota_manager() {
    // `released` is declared before the lock, so it is destroyed after the lock is released, and
    // the manager's destructor runs without global_mutex held.
    std::shared_ptr<OtaManager> released;
    std::lock_guard lock(global_mutex);
    released.swap(global_manager);
}

}  // namespace qorb::app::ota

// Switching bundles: the pending bundle becomes the active one, a reset returns to the front-end
// built into the program, and a reload points the window at the active bundle at once.
#include <fmt/format.h>

#include <mutex>

#include "app/src/ota/files.hpp"
#include "app/src/ota/manager.hpp"

namespace qorb::app::ota {

asio::awaitable<Result> OtaManager::activate_pending() {
    std::string hash;
    {
        auto guard = co_await state_lock_.write();
        if (!state_.pending_bundle_hash) co_return std::unexpected("No pending bundle to activate");
        // A bundle without its start page would leave the window on a "Not Found" page until
        // the next start.
        auto dir = layout_.bundle_dir(*state_.pending_bundle_hash);
        auto index = dir ? resolve_without_links(*dir, kIndexFile) : std::nullopt;
        std::error_code error;
        if (!index || !std::filesystem::is_regular_file(*index, error))
            co_return std::unexpected(fmt::format("Pending bundle {} has no {}",
                                                  *state_.pending_bundle_hash, kIndexFile));
        hash = *std::exchange(state_.pending_bundle_hash, std::nullopt);
        std::optional<std::string> version = std::exchange(state_.pending_version, std::nullopt);
        if (state_.active_bundle_hash && *state_.active_bundle_hash != hash) {
            if (auto old = layout_.bundle_dir(*state_.active_bundle_hash)) remove_tree(*old);
        }
        state_.active_bundle_hash = hash;
        state_.active_version = std::move(version);
    }
    {
        std::unique_lock lock(active_lock_);
        active_bundle_ = hash;
    }
    co_return co_await save_state();
}

asio::awaitable<Result> OtaManager::reset() {
    {
        auto guard = co_await state_lock_.write();
        remove_tree(layout_.bundles_dir());
        state_.active_bundle_hash.reset();
        state_.pending_bundle_hash.reset();
        state_.active_version.reset();
        state_.pending_version.reset();
    }
    {
        std::unique_lock lock(active_lock_);
        active_bundle_.reset();
    }
    if (auto saved = co_await save_state(); !saved) co_return saved;
    auto guard = co_await manifest_lock_.write();
    pending_manifest_.reset();
    co_return Result{};
}

asio::awaitable<Result> OtaManager::activate_and_reload() {
    if (auto activated = co_await activate_pending(); !activated) co_return activated;
    const std::string url(kOtaRootUrl);
    if (options_.window) {
        auto navigated = options_.window->navigate(url);
        if (!navigated)
            co_return std::unexpected(fmt::format("Failed to navigate: {}", navigated.error()));
        if (*navigated) co_return Result{};
    }
    if (options_.events) options_.events->emit(kReloadEvent, nullptr);
    co_return Result{};
}

}  // namespace qorb::app::ota

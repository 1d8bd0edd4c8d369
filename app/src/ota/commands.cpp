#include "app/src/ota/commands.hpp"

namespace qorb::app::ota {
namespace {

constexpr std::string_view kNoManager = "OTA manager not initialized";

Outcome done(const Result& result) {
    if (!result) return std::unexpected(result.error());
    return nlohmann::json(nullptr);
}

nlohmann::json status_value(const OtaStatus& status) {
    return nlohmann::json::parse(to_json(status).dump());
}

using Manager = std::shared_ptr<OtaManager>;
using Body = asio::awaitable<Outcome> (*)(Manager, CommandCall);

// Coroutines take everything by value: the closure that starts them may be gone before they end.
asio::awaitable<Outcome> run_with_manager(ManagerSource source, Body body, CommandCall call) {
    auto manager = source();
    if (!manager) co_return std::unexpected(std::string(kNoManager));
    co_return co_await body(std::move(manager), std::move(call));
}

TaskCommand with_manager(ManagerSource source, Body body) {
    return [source = std::move(source), body](CommandCall call) {
        return run_with_manager(source, body, std::move(call));
    };
}

asio::awaitable<Outcome> check_update(ManagerSource source, CommandCall call) {
    // The argument is refused before the manager is consulted.
    auto version = argument<std::string>(call, "jsVersion");
    if (!version) co_return std::unexpected(version.error());
    auto manager = source();
    if (!manager) co_return std::unexpected(std::string(kNoManager));
    if (auto checked = co_await manager->check_update(std::move(*version)); !checked)
        co_return std::unexpected(checked.error());
    co_return status_value(co_await manager->status());
}

asio::awaitable<Outcome> get_status(Manager m, CommandCall) {
    co_return status_value(co_await m->status());
}
asio::awaitable<Outcome> download_update(Manager m, CommandCall) {
    co_return done(co_await m->download_update());
}
asio::awaitable<Outcome> activate_pending(Manager m, CommandCall) {
    co_return done(co_await m->activate_pending());
}
asio::awaitable<Outcome> reset(Manager m, CommandCall) {
    co_return done(co_await m->reset());
}
asio::awaitable<Outcome> hot_reload(Manager m, CommandCall) {
    co_return done(co_await m->activate_and_reload());
}
asio::awaitable<Outcome> download_and_reload(Manager m, CommandCall) {
    if (auto downloaded = co_await m->download_update(); !downloaded)
        co_return std::unexpected(downloaded.error());
    co_return done(co_await m->activate_and_reload());
}

}  // namespace

std::vector<std::pair<std::string, TaskCommand>> ota_commands(ManagerSource source) {
    return {
        {"ota_check_update",
         [source](CommandCall call) { return check_update(source, std::move(call)); }},
        {"ota_get_status", with_manager(source, get_status)},
        {"ota_download_update", with_manager(source, download_update)},
        {"ota_activate_pending", with_manager(source, activate_pending)},
        {"ota_reset", with_manager(source, reset)},
        {"ota_hot_reload", with_manager(source, hot_reload)},
        {"ota_download_and_reload", with_manager(source, download_and_reload)},
    };
}

}  // namespace qorb::app::ota

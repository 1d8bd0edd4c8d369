#include "app/src/ota/commands.hpp"

namespace qorb::app::ota {
namespace {

constexpr std::string_view kNoManager = "OTA manager not initialized";

using Step = std::function<asio::awaitable<Result>(OtaManager&)>;

// What a command answers once its steps succeeded.
enum class Answer { Null, Status };

// Runs the manager's steps in order, stopping at the first failure. Coroutines take everything
// by value: the closure that starts them may be gone before they end.
asio::awaitable<Outcome> run_steps(ManagerSource source, std::vector<Step> steps, Answer answer) {
    auto manager = source();
    if (!manager) co_return std::unexpected(std::string(kNoManager));
    for (const Step& step : steps)
        if (auto result = co_await step(*manager); !result)
            co_return std::unexpected(result.error());
    if (answer == Answer::Null) co_return nlohmann::ordered_json(nullptr);
    co_return to_json(co_await manager->status());
}

TaskCommand steps_command(ManagerSource source, std::vector<Step> steps,
                          Answer answer = Answer::Null) {
    return [source = std::move(source), steps = std::move(steps), answer](CommandCall) {
        return run_steps(source, steps, answer);
    };
}

asio::awaitable<Outcome> check_update(ManagerSource source, CommandCall call) {
    // The argument is refused before the manager is consulted.
    auto version = argument<std::string>(call, "jsVersion");
    if (!version) co_return std::unexpected(version.error());
    // g++ 12 cannot keep a braced list alive across co_await: the vector is built first.
    std::vector<Step> steps;
    steps.push_back([version = *version](OtaManager& m) { return m.check_update(version); });
    co_return co_await run_steps(std::move(source), std::move(steps), Answer::Status);
}

}  // namespace

std::vector<std::pair<std::string, TaskCommand>> ota_commands(ManagerSource source) {
    const auto method = [](asio::awaitable<Result> (OtaManager::*step)()) {
        return Step([step](OtaManager& m) { return (m.*step)(); });
    };
    return {
        {"ota_check_update",
         [source](CommandCall call) { return check_update(source, std::move(call)); }},
        {"ota_get_status", steps_command(source, {}, Answer::Status)},
        {"ota_download_update", steps_command(source, {method(&OtaManager::download_update)})},
        {"ota_activate_pending", steps_command(source, {method(&OtaManager::activate_pending)})},
        {"ota_reset", steps_command(source, {method(&OtaManager::reset)})},
        {"ota_hot_reload", steps_command(source, {method(&OtaManager::activate_and_reload)})},
        {"ota_download_and_reload",
         steps_command(source, {method(&OtaManager::download_update),
                                method(&OtaManager::activate_and_reload)})},
    };
}

}  // namespace qorb::app::ota

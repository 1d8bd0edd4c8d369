/*
 * Implements the once-only responder and command dispatch. A Responder keeps its state on the
 * heap, so a moved Responder carries the same answered flag. The first resolve, reject or
 * destructor rejection reaches deliver, and any later answer is ignored. dispatch tries the
 * plug-in permission, then the exact-name handler, then the fallback, and finally rejects the name
 * as unknown.
 */
#include "platform/webview/commands.hpp"

#include <fmt/format.h>

#include <atomic>

namespace qorb::webview {

struct Responder::State {
    std::function<void(Outcome)> deliver;
    std::string command;
    // Atomic because an answer may come from any thread.
    std::atomic<bool> answered{false};

    void answer(Outcome outcome) {
        // exchange lets exactly one caller see false and deliver; every other caller returns.
        if (answered.exchange(true)) return;
        deliver(std::move(outcome));
    }
};

Responder::Responder(std::function<void(Outcome)> deliver, std::string command)
    : state_(std::make_unique<State>()) {
    state_->deliver = std::move(deliver);
    state_->command = std::move(command);
}

// A moved-from Responder has a null state_, which the destructor and answered() both allow for.
Responder::Responder(Responder&&) noexcept = default;
Responder& Responder::operator=(Responder&&) noexcept = default;

Responder::~Responder() {
    if (state_ && !state_->answered)
        state_->answer(std::unexpected(fmt::format("command {} did not answer", state_->command)));
}

void Responder::resolve(nlohmann::ordered_json value) {
    state_->answer(std::move(value));
}

void Responder::reject(std::string text) {
    state_->answer(std::unexpected(std::move(text)));
}

bool Responder::answered() const {
    // A moved-from Responder counts as answered, so dispatch never rejects through an empty one.
    return !state_ || state_->answered;
}

std::string not_found_text(std::string_view command) {
    return fmt::format("command {} not found", command);
}

std::string argument_error_text(std::string_view command, std::string_view key,
                                std::string_view detail) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, detail);
}

void Commands::add(std::string name, Handler handler) {
    handlers_.insert_or_assign(std::move(name), std::move(handler));
}

void Commands::set_fallback(Fallback fallback) {
    fallback_ = std::move(fallback);
}

std::string not_allowed_text(std::string_view command) {
    return fmt::format("command {} not allowed", command);
}

void Commands::set_plugin_permission(Permission permitted) {
    plugin_permitted_ = std::move(permitted);
}

void Commands::dispatch(Invocation invocation) const {
    // The check runs only when one is set and only for prefixed names such as "plugin:http|fetch".
    if (plugin_permitted_ && invocation.command.starts_with(kPluginPrefix) &&
        !plugin_permitted_(invocation.command)) {
        invocation.responder.reject(not_allowed_text(invocation.command));
        return;
    }
    if (const auto it = handlers_.find(invocation.command); it != handlers_.end()) {
        // The invocation and its responder move into the handler, which now owns the answer.
        it->second(std::move(invocation));
        return;
    }
    // The fallback gets a reference; true means it took the call. A fallback that returns false
    // after answering is not rejected a second time.
    if (fallback_ && fallback_(invocation)) return;
    if (!invocation.responder.answered())
        invocation.responder.reject(not_found_text(invocation.command));
}

}  // namespace qorb::webview

#pragma once
// The application's commands as plain functions. A task command runs on the runtime's workers
// and gives one outcome: the JSON value the page's promise resolves with (null for a command
// without a value), or the text it is rejected with. The dispatcher turns an Invocation from
// the page into a CommandCall and answers the page with the outcome.
#include <asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/webview/commands.hpp"

namespace qorb::app {

using Outcome = webview::Outcome;

struct CommandCall {
    std::string command;  // the name the page used, for argument-error texts
    nlohmann::json args;  // always an object
};

using TaskCommand = std::function<asio::awaitable<Outcome>(CommandCall)>;

// A library's commands as the dispatcher registers them.
struct NamedCommand {
    std::string_view name;
    TaskCommand run;
};

// The argument `key` of a call as T, or the framework's argument-error text naming the key and
// the command; std::optional<T> takes absent and null as empty. A command decodes every
// argument before it does anything, so a bad call has no effect.
template <class T>
std::expected<T, std::string> argument(const CommandCall& call, std::string_view key) {
    return webview::argument<T>(call.command, call.args, key);
}

}  // namespace qorb::app

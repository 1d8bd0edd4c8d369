#pragma once
// The application's commands as plain functions. A task command runs on the runtime's workers
// and gives one outcome: the JSON value the page's promise resolves with (null for a command
// without a value), or the text it is rejected with. The dispatcher turns an Invocation from
// the page into a CommandCall and answers the page with the outcome.
#include <asio/awaitable.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/webview/commands.hpp"

namespace qorb::app {

using Outcome = webview::Outcome;

struct CommandCall {
    std::string command;   // the name the page used, for argument-error texts
    nlohmann::json args;   // always an object
};

using TaskCommand = std::function<asio::awaitable<Outcome>(CommandCall)>;

}  // namespace qorb::app

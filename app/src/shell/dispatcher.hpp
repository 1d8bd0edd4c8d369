#pragma once
// invoke_handler: the one entry through which the page calls the application's own commands.
//
// The name is compared with the command table (command_table.hpp) in table order, exactly
// and case-sensitively. A task command is moved into a new task on the runtime's workers,
// which decodes its arguments, runs the body and answers; an inline command is decoded, run
// and answered on the calling (main) thread before invoke_handler returns. A name outside the
// table, or a table name without a body, is not handled: the framework then rejects the call
// with its not-found text. The dispatcher keeps no state of its own.
#include <asio/any_io_executor.hpp>
#include <functional>
#include <map>
#include <string>

#include "app/src/core/command.hpp"
#include "platform/webview/commands.hpp"

namespace qorb::app::shell {

using InlineCommand = std::function<Outcome(const CommandCall&)>;
using TaskCommands = std::map<std::string, TaskCommand, std::less<>>;
using InlineCommands = std::map<std::string, InlineCommand, std::less<>>;

class Dispatcher {
  public:
    Dispatcher(asio::any_io_executor workers, TaskCommands tasks, InlineCommands inlines);

    // True when the call was taken (it is then answered, now or later); false leaves the
    // invocation untouched.
    bool invoke_handler(webview::Invocation& invocation) const;

  private:
    asio::any_io_executor workers_;
    TaskCommands tasks_;
    InlineCommands inlines_;
};

}  // namespace qorb::app::shell

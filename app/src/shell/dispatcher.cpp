/*
 * Routes a page's call to an application command: find_app_command gives the table entry, its Runs
 * value picks the inline or the task map (both keyed by the entry's name), and answer turns the
 * body's Outcome into a resolve or a reject on the call's responder.
 */
#include "app/src/shell/dispatcher.hpp"

#include "app/src/shell/command_table.hpp"
#include "runtime/runtime.hpp"

namespace qorb::app::shell {
namespace {

void answer(webview::Responder& responder, Outcome outcome) {
    if (outcome)
        responder.resolve(std::move(*outcome));
    else
        responder.reject(std::move(outcome.error()));
}

// The call and the responder are taken by value so that they live in the coroutine frame after
// invoke_handler has returned.
asio::awaitable<void> run_task(TaskCommand task, CommandCall call, webview::Responder responder) {
    Outcome outcome = co_await task(std::move(call));
    answer(responder, std::move(outcome));
}

}  // namespace

Dispatcher::Dispatcher(asio::any_io_executor workers, TaskCommands tasks, InlineCommands inlines)
    : workers_(std::move(workers)), tasks_(std::move(tasks)), inlines_(std::move(inlines)) {}

bool Dispatcher::invoke_handler(webview::Invocation& invocation) const {
    const auto command = find_app_command(invocation.command);
    if (!command) return false;
    if (command->runs == Runs::Inline) {
        const auto it = inlines_.find(command->name);
        if (it == inlines_.end()) return false;
        answer(invocation.responder, it->second(CommandCall{invocation.command, invocation.args}));
        return true;
    }
    // Nothing is moved out of the invocation until this lookup has found a body, so a false return
    // still leaves it whole for the framework.
    const auto it = tasks_.find(command->name);
    if (it == tasks_.end()) return false;
    // A task that throws has its fault logged; its dropped responder rejects the call.
    runtime::spawn_detached(
        workers_,
        run_task(it->second, CommandCall{std::move(invocation.command), std::move(invocation.args)},
                 std::move(invocation.responder)),
        std::string(command->name));
    return true;
}

}  // namespace qorb::app::shell

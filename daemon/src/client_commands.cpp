#include "daemon/src/client_commands.hpp"

#include <variant>

#include "common/log.hpp"
#include "daemon/src/handler.hpp"

namespace qorb::daemon {

namespace {

void report_held_back(std::uint64_t n) {
    log::debug(kHandlerTarget, "Held back {} log lines about this client's commands", n);
}

}  // namespace

bool ShutdownGate::admit(const transport::Command& command) {
    if (std::holds_alternative<transport::command::Shutdown>(command)) {
        closed_.store(true);
        return true;
    }
    return !closed_.load();
}

CommandLines::CommandLines(const wgengine::Clock& clock) : clock_(clock) {}

CommandLines::~CommandLines() {
    // Nothing of this client can follow to carry the count.
    if (auto held_back = limit_.take_held_back()) report_held_back(held_back);
}

void CommandLines::write(const transport::Command& command) {
    auto held_back = limit_.admit(clock_.now());
    if (!held_back) return;
    if (*held_back) report_held_back(*held_back);
    log_handling(command);
}

}  // namespace qorb::daemon

#include "daemon/src/client_commands.hpp"

#include <variant>

#include "common/log.hpp"
#include "daemon/src/handler.hpp"
#include "transport/server.hpp"

namespace qorb::daemon {

bool ShutdownGate::admit(const transport::Command& command) {
    if (std::holds_alternative<transport::command::Shutdown>(command)) {
        closed_.store(true);
        return true;
    }
    return !closed_.load();
}

CommandLines::CommandLines(qorb::log::PeerLines lines, const wgengine::Clock& clock)
    : lines_(std::move(lines)), clock_(clock) {}

void CommandLines::write(const transport::Command& command) const {
    if (lines_.admit(qorb::log::Level::Debug, kHandlerTarget, clock_.now())) log_handling(command);
}

}  // namespace qorb::daemon

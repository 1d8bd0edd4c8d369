#pragma once
// What a tunnel needs from its surroundings: the runner of system commands, the file-system
// root its resolver file lives under, and the clock its time rules read. The service uses the
// defaults; tests relocate the root and inject a runner or a clock.
#include <filesystem>

#include "daemon/src/tunnel/platform/network.hpp"
#include "platform/process/process.hpp"
#include "platform/wgengine/engine.hpp"

namespace qorb::daemon::tunnel {

struct TunnelEnvironment {
    process::Runner* runner = nullptr;       // null: the process-wide runner
    std::filesystem::path root = "/";        // where "etc/resolver" is placed
    const wgengine::Clock* clock = nullptr;  // null: the system clock

    process::Runner& commands() const { return runner ? *runner : process::default_runner(); }
    const wgengine::Clock& time() const { return clock ? *clock : wgengine::system_clock(); }
    platform::NetworkSetup network() const { return platform::NetworkSetup(commands(), root); }
};

}  // namespace qorb::daemon::tunnel

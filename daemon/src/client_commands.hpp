#pragma once
// What stands between the IPC clients and the shared command handler.
//
// - ShutdownGate, one per run: once a Shutdown has been taken, no other command reaches the
//   handler. The daemon loop still answers what is in flight before it stops the tunnel; a
//   Connect read in that time would otherwise start a tunnel after the stop, and the process
//   would end with it up.
// - CommandLines, one per client: its "Handling command" lines, limited. Any local client may
//   send commands as fast as it can write, and each would be a line in the log file and the
//   ring; past a burst, a client gets a few a second, and what is held back is told as a count.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "daemon/src/tunnel/log_limit.hpp"
#include "platform/wgengine/clock.hpp"
#include "transport/messages.hpp"

namespace qorb::daemon {

// The answer to a command refused because the service is shutting down.
inline constexpr std::string_view kShuttingDownText = "Daemon is shutting down";

class ShutdownGate {
  public:
    // True when `command` may go on to the handler. A Shutdown always may (a second one
    // answers success and changes nothing), and closes the gate as it passes.
    bool admit(const transport::Command& command);

  private:
    std::atomic<bool> closed_{false};
};

// One client's lines; its requests come one at a time, so it is never used by two at once.
class CommandLines {
  public:
    static constexpr std::uint32_t BURST = 10;
    static constexpr std::chrono::milliseconds INTERVAL{250};

    explicit CommandLines(const wgengine::Clock& clock = wgengine::system_clock());
    // A count still held back is told when the client goes.
    ~CommandLines();
    CommandLines(const CommandLines&) = delete;
    CommandLines& operator=(const CommandLines&) = delete;

    // The command's line (log_handling), unless the limit holds it back; after lines were
    // held back, a line with their count comes first.
    void write(const transport::Command& command);

  private:
    const wgengine::Clock& clock_;
    tunnel::LogLimit limit_{BURST, INTERVAL};
};

}  // namespace qorb::daemon

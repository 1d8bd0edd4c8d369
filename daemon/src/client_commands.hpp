#pragma once
// What stands between the IPC clients and the shared command handler.
//
// - ShutdownGate, one per run: once a Shutdown has been taken, no other command reaches the
//   handler. The daemon loop still answers what is in flight before it stops the tunnel; a
//   Connect read in that time would otherwise start a tunnel after the stop, and the process
//   would end with it up.
// - CommandLines, one per client: its "Handling command" lines, limited with the other lines
//   about its peer (transport/server.hpp, common/peer_log_limits.hpp). Any local client may
//   send commands as fast as it can write, and connect anew as often, and each command would
//   be a line in the log file and the ring; past a burst, a peer gets a few a second, and what
//   is held back is told as a count.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string_view>

#include "common/peer_log_limits.hpp"
#include "platform/wgengine/clock.hpp"
#include "transport/messages.hpp"

namespace qorb::daemon {

class ShutdownGate {
  public:
    // True when `command` may go on to the handler. A Shutdown always may (a second one
    // answers success and changes nothing), and closes the gate as it passes.
    bool admit(const transport::Command& command);

  private:
    std::atomic<bool> closed_{false};
};

// One client's lines.
class CommandLines {
  public:
    CommandLines(qorb::log::PeerLines lines, const wgengine::Clock& clock);

    // The command's line (log_handling), unless its peer's limit holds it back; after lines
    // were held back, a line with their count comes first.
    void write(const transport::Command& command) const;

  private:
    qorb::log::PeerLines lines_;
    const wgengine::Clock& clock_;
};

}  // namespace qorb::daemon

#pragma once
// What stands between the IPC clients and the shared command handler.
//
// - ShutdownGate, one per run: once a Shutdown has been taken, no other command reaches the
//   handler. The daemon loop still answers what is in flight before it stops the tunnel; a
//   Connect read in that time would otherwise start a tunnel after the stop, and the process
//   would end with it up. The gate also counts the commands it let through before: the loop
//   waits for their answers before it looks at the tunnel, or a Disconnect queued behind a
//   Connect would stop the tunnel (and save the state) after the loop had found none, and its
//   answer would go with the process.
// - CommandLines, one per client: its "Handling command" lines, limited with the other lines
//   about its peer (transport/server.hpp, common/peer_log_limits.hpp). Any local client may
//   send commands as fast as it can write, and connect anew as often, and each command would
//   be a line in the log file and the ring; past a burst, a peer gets a few a second, and what
//   is held back is told as a count.
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "common/peer_log_limits.hpp"
#include "platform/wgengine/clock.hpp"
#include "transport/messages.hpp"

namespace qorb::daemon {

class ShutdownGate {
    struct Count {
        std::mutex mu;
        bool closed = false;
        std::size_t taken = 0;  // passes of commands let through before the Shutdown, out now
    };

  public:
    // Held while the command it let through is being answered: a command taken before the
    // Shutdown is counted as long as one of these is; a Shutdown's counts nothing.
    class Pass {
      public:
        Pass() = default;
        explicit Pass(std::shared_ptr<Count> count) : count_(std::move(count)) {}
        Pass(Pass&& other) noexcept = default;
        Pass& operator=(Pass&& other) noexcept;
        ~Pass();

      private:
        void release();
        std::shared_ptr<Count> count_;
    };

    // A pass when `command` may go on to the handler, nothing when it is refused. A Shutdown
    // always may (a second one answers success and changes nothing), and closes the gate as
    // it passes.
    std::optional<Pass> admit(const transport::Command& command);

    // Commands let through before the Shutdown that have not been answered yet.
    std::size_t taken() const;

    // Waits until every command let through before the Shutdown has its answer. Only the
    // service's own work is waited for (the tunnel, the state file), never a client: the
    // answers are written afterwards. Once the gate is closed the count only goes down.
    asio::awaitable<void> settled() const;

  private:
    std::shared_ptr<Count> count_ = std::make_shared<Count>();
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

#pragma once
// The application's one link to the service.
//
//   command tasks --send_command--> [queue of 32] --> connection task --> socket --> service
//         ^                                                 |
//         +------------- one-shot reply slot <--------------+
//
// - Command tasks never touch the socket. send_command refuses at once while the service is
//   not connected, queues the command (waiting for room at most 10 s) and waits for the answer
//   at most 10 s, counted from the moment the command was queued.
// - The connection task alone owns the connection (connect with a 5 s limit, announce, initial
//   status, serve, heartbeat, reconnect; link_timing.hpp has the time rules). It serves one
//   command at a time, so an answer pairs with its request by order.
// - Only a heartbeat has a limit on the wire (5 s); running out of it ends the connection. The
//   first status and each command wait for their answer however long: a caller's 10 s end only
//   its own wait, and a slow service keeps the link, which serves nothing else meanwhile. A
//   connection whose exchange failed or ran out of time is dropped, never used on, since a late
//   answer would pair with the next request.
// - A caller that gave up abandons its reply slot, in the same step as it learns "Command timed
//   out", unless its command has already left the queue. A queued command whose slot was
//   abandoned is dropped before it is sent: a Connect the user saw fail never brings the tunnel
//   up later. A command already on the wire is answered and its answer thrown away.
// - When the connection task ends (with the runtime), the commands still queued are dropped:
//   their callers learn "Response channel closed", and the calls waiting on them end with the
//   runtime instead of outliving it.
// - The queue's cost stays out of the round trip: a caller with room in the queue and a
//   connection task with a command waiting never suspend for the hand-over, the answer resumes
//   its caller on the connection task's thread, one watcher keeps every caller's limit, and
//   the heartbeat's timer is armed once per tick. The connection task runs on a strand, so a
//   tick can wake its wait for the queue without racing it.
// - The connected flag sits behind a read-write lock, held only for the moment of one read or
//   one write. Stores and their "vpn-daemon-connection" events are made in one order, and the
//   start-up announcement (false) is always the first of them, whichever task runs first: the
//   flag can never be left false while a connection is up.
#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "app/src/core/events.hpp"
#include "app/src/vpn/link_timing.hpp"
#include "app/src/vpn/reply_slot.hpp"
#include "transport/messages.hpp"

namespace qorb::app::vpn {

inline constexpr std::size_t kQueueCapacity = 32;
inline constexpr const char* kConnectionEvent = "vpn-daemon-connection";
inline constexpr const char* kStatusSyncEvent = "vpn-status-sync";

// The limits of the link; tests shorten them, the application keeps these.
struct LinkTimings {
    Millis command_limit{10000};
    Millis idle_period{2000};      // tick period and the idle time before a heartbeat
    Millis heartbeat_limit{5000};  // a heartbeat's answer; nothing else has a limit on the wire
};

struct QueuedCommand {
    transport::Command command;
    ReplyHandle reply;
};

using CommandQueue = asio::experimental::concurrent_channel<void(asio::error_code, QueuedCommand)>;

// The connected flag and the events that report it.
class ConnectionState {
  public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    explicit ConnectionState(std::shared_ptr<EventSink> events,
                             WallClock wall_clock = std::chrono::system_clock::now);

    bool daemon_connected() const;
    // Stores the flag and emits "vpn-daemon-connection", also when the value does not change.
    void set_connected(bool connected);
    // The start-up announcement: false, once, before any other store.
    void announce_disconnected();
    // Emits an event; a failure to emit is ignored.
    void emit(std::string_view event, const nlohmann::ordered_json& payload);

  private:
    void store(bool connected);

    mutable std::shared_mutex flag_lock_;
    bool connected_ = false;
    std::mutex order_;  // one store-and-emit at a time
    bool announced_ = false;
    std::shared_ptr<EventSink> events_;
    WallClock wall_clock_;
};

class VpnClient {
  public:
    VpnClient(std::shared_ptr<CommandQueue> queue, std::shared_ptr<ConnectionState> state,
              LinkTimings timings = {});
    // The last client gone closes the queue: the connection task's serving ends cleanly.
    ~VpnClient();
    VpnClient(const VpnClient&) = delete;
    VpnClient& operator=(const VpnClient&) = delete;

    // The service's Response (whatever its kind), or "Daemon not connected", "Daemon
    // connection lost", "Command timed out", "Response channel closed", "Command failed: {}".
    asio::awaitable<Reply> send_command(transport::Command command) const;

    bool daemon_connected() const { return state_->daemon_connected(); }
    // The limits of the commands in flight, for their watcher task (keep_deadlines).
    std::weak_ptr<Deadlines> deadlines() const { return deadlines_; }

  private:
    std::shared_ptr<CommandQueue> queue_;
    std::shared_ptr<ConnectionState> state_;
    Millis command_limit_;
    std::shared_ptr<Deadlines> deadlines_;
};

// What the setup hook builds: the client and the two ends the connection task needs.
struct VpnLink {
    std::shared_ptr<VpnClient> client;
    std::shared_ptr<CommandQueue> queue;
    std::shared_ptr<ConnectionState> state;
};
VpnLink make_vpn_link(asio::any_io_executor executor, std::shared_ptr<EventSink> events,
                      LinkTimings timings = {});

// Starts, in this order, the start-up announcement, the watcher of the commands' limits and the
// connection task; all run on the executor's threads, the connection task on a strand of its
// own until the process ends.
void start_link_tasks(asio::any_io_executor executor, const VpnLink& link,
                      std::filesystem::path socket_path, LinkTimings timings = {});

// The process-wide client: nothing until the setup hook has published one; a second client is
// discarded (false) and the first stays. It is bound to the runtime (its queue is a channel of
// the runtime's): the application releases it after the runtime has stopped and before the
// runtime is destroyed, never in a static destructor.
std::shared_ptr<VpnClient> get_vpn_client();
bool publish_vpn_client(std::shared_ptr<VpnClient> client);
void release_vpn_client();

}  // namespace qorb::app::vpn

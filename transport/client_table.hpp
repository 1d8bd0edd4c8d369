#pragma once
// The server's table of client slots. A client holds one slot from its accept to its end, and
// the slot tells who the client is (its peer's user and process, from the kernel) and where it
// stands: waiting for its next request (since when), inside the command handler, or being
// written its answer (since when).
//
// Where a new client goes is one rule (place_newcomer), on a snapshot of the slots. Peers are
// ranked by the slots of their user, then by their own, the newcomer counted with its peer,
// across all users: a crowd of connections, or of processes, is its own user's share.
// - A free slot is anyone's, but the last few (reserved_slots) are kept for peers other than
//   the one that holds the most: the application and a command-line client get in beside any
//   crowd without taking anything from it.
// - At a full table, a slot is taken from the peer ranked highest that has one to give, its
//   client never answered first, then the one that has waited longest. When that peer has
//   nothing to give (its clients are inside the handler, or their lanes have not looked at
//   them yet), the next one in the rank gives.
// - No peer ranked below the newcomer's own gives. The newcomer's own process gives up its
//   clients to it only while it alone holds the most; beside others of its rank, only a client
//   never answered gives way. Else the newcomer is closed at once: accepting never waits on
//   one newcomer, and a client that waits politely between its requests is not displaced by
//   the peers it ties with.
//
// A client whose lane has not yet looked at its socket cannot be displaced: the request it
// sent with its connection is read at that first look. A client inside the handler is never
// displaced: it is owed its answer.
//
// A displaced client still holds its socket and buffers until its lane has ended it; the
// table counts such clients, and displaces no one more while as many are closing as it has
// slots (a newcomer that would need it is closed): the clients held at once stay bounded.
//
// Thread-safety: a slot's phase moves on its client's strand and is displaced by the accept
// loop on another, so the phase is one atomic and the displacement is one exchange on it:
// either the client has started handling its request (or finished writing its answer), or it
// is gone. Where a newcomer goes is chosen from a snapshot of the slots, taken once: the
// clients move their times on their own threads meanwhile.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "common/peer_log_limits.hpp"

namespace qorb::transport {

// The process at the other end of a client's socket, as the kernel names it: the same peer
// that the service's lines about its clients are limited by.
using PeerId = log::Peer;

class ClientSlot {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Phase : std::uint8_t { Waiting, Handling, Answering, Displaced, Gone };

    ClientSlot(PeerId peer, Clock::time_point arrived);

    const PeerId& peer() const { return peer_; }
    Phase phase() const { return phase_.load(std::memory_order_acquire); }
    // When the client last completed a frame, in either direction (its arrival at first).
    Clock::time_point last_frame() const {
        return Clock::time_point(Clock::duration(last_frame_.load(std::memory_order_relaxed)));
    }
    // Whether its lane has looked at its socket: from then on it can be displaced.
    bool looked_at() const { return looked_.load(std::memory_order_acquire); }
    // Whether it has taken an answer whole.
    bool answered_once() const { return answered_once_.load(std::memory_order_acquire); }

    // Called once by the client when its lane starts it: `wake` is how a displacement reaches
    // it. False when the client has left already.
    bool on_displaced(std::function<void()> wake);
    // The client's lane found no whole request on its socket and waits for one.
    void waits_for_request() { looked_.store(true, std::memory_order_release); }

    // The client's own steps, in this order for every request. start_handling() and answered()
    // are false when the slot has been given to another client meanwhile; the client then
    // serves no further request.
    bool start_handling();
    void start_answering(Clock::time_point now);
    bool answered(Clock::time_point now);

    // Waiting or Answering -> Displaced, and the client is woken; false when the client has
    // moved on, or its lane has not looked at it yet.
    bool displace();
    void leave();

  private:
    void set_last_frame(Clock::time_point t) {
        last_frame_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    }

    const PeerId peer_;
    std::atomic<Phase> phase_{Phase::Waiting};
    std::atomic<Clock::rep> last_frame_;
    std::atomic<bool> looked_{false};
    std::atomic<bool> answered_once_{false};
    std::mutex wake_mutex_;  // orders on_displaced() against displace()
    std::function<void()> wake_;
};

// One slot as the accept loop saw it, read once.
struct SlotView {
    PeerId peer;
    // Its lane has looked at it, and it waits for a request or for its answer to be taken.
    bool displaceable = false;
    bool answered = false;                // it has taken an answer whole
    ClientSlot::Clock::time_point since;  // its last frame, or its arrival
};

// Slots of a table of `capacity` that the peer holding the most does not take.
constexpr std::size_t reserved_slots(std::size_t capacity) {
    return capacity / 16;
}

// Where a client of `newcomer` goes, beside `slots` in a table of `capacity`.
struct Placement {
    enum class Kind : std::uint8_t { Free, Displace, Refuse };
    Kind kind = Kind::Refuse;
    std::size_t displaced = 0;  // for Displace: the slot whose client gives way
};
Placement place_newcomer(std::span<const SlotView> slots, std::size_t capacity, PeerId newcomer);

class ClientTable {
  public:
    using Clock = ClientSlot::Clock;

    explicit ClientTable(std::size_t capacity);

    struct Admission {
        std::shared_ptr<ClientSlot> slot;
        bool displaced_another = false;
    };
    // A slot for a client of `peer` arriving at `now`: a free one, or one whose client is
    // displaced for it (place_newcomer). Nothing when the newcomer is to be closed: no slot is
    // left for its peer, or a table's worth of displaced clients are still closing.
    std::optional<Admission> admit(PeerId peer, Clock::time_point now);

    // The client has ended; its slot is free (unless it was displaced, and so already given).
    void leave(const std::shared_ptr<ClientSlot>& slot);

    std::size_t size() const;
    // Clients inside the handler or writing their answer.
    std::size_t in_exchange() const;

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ClientSlot>> slots_;
    std::size_t closing_ = 0;  // displaced, not yet left
};

// Whether a displacement starts a run of them, so that the full table is reported once per
// run. Under churn, slots free up and are taken again between displacements; only `quiet`
// without a displacement ends a run.
class DisplacementRun {
  public:
    using Clock = ClientSlot::Clock;

    explicit DisplacementRun(Clock::duration quiet) : quiet_(quiet) {}

    // A client was displaced at `now`: true when that starts a run.
    bool displaced(Clock::time_point now);

  private:
    const Clock::duration quiet_;
    std::optional<Clock::time_point> last_;
};

}  // namespace qorb::transport

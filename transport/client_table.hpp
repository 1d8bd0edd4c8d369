#pragma once
// The server's table of client slots. A client holds one slot from its accept to its end, and
// the slot tells where the client stands: waiting for its next request (since when), inside
// the command handler, or being written its answer (since when).
//
// When every slot is taken, a new client takes the slot of the client that has waited longest
// for its next request or been longest in taking its answer: clients that only hold
// connections open, or that never read what they asked for, cannot keep the application out.
// A client inside the handler is never displaced; when all of them are, the new client waits.
//
// Thread-safety: a slot's phase moves on its client's strand and is displaced by the accept
// loop on another, so the phase is one atomic and the displacement is one exchange on it:
// either the client has started handling its request (or finished writing its answer), or it
// is gone.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace qorb::transport {

// A newcomer ranks as if it had last completed a frame this long after its arrival, until it
// sends its first request, and is not displaced at all before that time has passed: under
// churn the other clients move their times on, or come anew, within milliseconds, and a
// newcomer whose lane has not read its request yet would be the first one displaced, again
// and again. When only such newcomers could give up a slot, the next one waits for them.
inline constexpr auto kNewcomerHeadStart = std::chrono::seconds(1);

class ClientSlot {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Phase : std::uint8_t { Waiting, Handling, Answering, Displaced, Gone };

    explicit ClientSlot(Clock::time_point arrived);

    Phase phase() const { return phase_.load(std::memory_order_acquire); }
    // When the client last completed a frame, in either direction (its arrival at first).
    Clock::time_point last_frame() const {
        return Clock::time_point(Clock::duration(last_frame_.load(std::memory_order_relaxed)));
    }

    // Since when the client has waited, as far as displacement goes: its last frame, or for a
    // client that has sent no request yet, its arrival and the newcomer's head start.
    Clock::time_point waiting_since() const;
    // A client that has sent no request yet and arrived less than the head start before `now`.
    bool newcomer_at(Clock::time_point now) const;

    // The client's own steps, in this order for every request. start_handling() and answered()
    // are false when the slot has been given to another client meanwhile; the client then
    // serves no further request.
    bool start_handling();
    void start_answering(Clock::time_point now);
    bool answered(Clock::time_point now);

    // Called once by the client when its lane starts it: `wake` is how a displacement reaches
    // it. False when the client has left already.
    bool on_displaced(std::function<void()> wake);

    // Waiting or Answering -> Displaced, and the client is woken; false when the client has
    // moved on, or has not been started yet: a client whose lane has not looked at it has had
    // no chance to send its request, and under churn would be displaced before its first.
    bool displace();
    void leave();

  private:
    void set_last_frame(Clock::time_point t) {
        last_frame_.store(t.time_since_epoch().count(), std::memory_order_relaxed);
    }

    const Clock::time_point arrived_;
    std::atomic<Phase> phase_{Phase::Waiting};
    std::atomic<Clock::rep> last_frame_;
    std::mutex wake_mutex_;  // orders on_displaced() against displace()
    std::function<void()> wake_;
};

class ClientTable {
  public:
    using Clock = ClientSlot::Clock;

    explicit ClientTable(std::size_t capacity);

    struct Admission {
        std::shared_ptr<ClientSlot> slot;
        bool displaced_another = false;
    };
    // A slot for a client arriving at `now`: a free one, or the slot of the client that has
    // waited longest for its next request or its answer to be taken, which is displaced.
    // Nothing when every slot is held by a client inside the handler.
    std::optional<Admission> admit(Clock::time_point now);

    // The client has ended; its slot is free (unless it was displaced, and so already given).
    void leave(const std::shared_ptr<ClientSlot>& slot);

    std::size_t size() const;
    // Clients inside the handler or writing their answer.
    std::size_t in_exchange() const;

  private:
    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ClientSlot>> slots_;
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

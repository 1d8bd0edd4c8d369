#pragma once
// How a queued command's caller gets its answer, and how its 10 s limit is kept.
//
// - A ReplySlot is settled once: by the answer, by a drop (the command was destroyed unsent:
//   "Response channel closed") or by the caller's deadline. Whatever comes later is thrown away.
// - Its command leaves the queue for the wire, or is given up by its caller, once: whichever
//   comes first holds. A caller told "Command timed out" before its command was taken has
//   abandoned it, and it is never sent; one whose command was taken first was in flight.
// - An answer resumes the waiting caller at once on the thread that delivers it, so a reply
//   crosses no thread; a drop or a deadline resumes it through its executor's queue.
// - Every command of one client has the same limit, counted from the moment it was queued, so
//   deadlines fall in queue order. One watcher task keeps them all: it sleeps until the oldest
//   open deadline, or a whole limit while nothing waits (a command queued meanwhile is due
//   later than that). No command arms or cancels a timer of its own.
#include <asio.hpp>
#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/src/vpn/link_timing.hpp"
#include "transport/messages.hpp"

namespace qorb::app::vpn {

// The service's answer, or the text the caller of send_command fails with.
using Reply = std::expected<transport::Response, std::string>;

class ReplySlot {
  public:
    // Connection task: the answer; or no answer at all ("Response channel closed").
    void deliver(Reply reply);
    void drop();
    // Deadlines: the limit passed; the caller gets nothing, and a command not yet taken is
    // abandoned.
    void expire();

    // Connection task: the command goes on the wire; false when its caller abandoned it first.
    bool take();
    // Caller: gives the command up; false when it was taken first and is in flight.
    bool abandon();
    bool abandoned() const { return claim_.load() == Claim::Abandoned; }
    bool settled() const;

    // Caller: the reply, or nothing when the deadline passed first.
    asio::awaitable<std::optional<Reply>> wait();

  private:
    using Outcome = std::optional<Reply>;
    using Waiter = std::move_only_function<void(Outcome, bool at_once)>;

    void settle(Outcome outcome, bool at_once);
    void park(Waiter waiter);

    mutable std::mutex mutex_;
    bool settled_ = false;
    Outcome outcome_;  // kept until the caller waits, when the slot settled first
    Waiter waiter_;
    enum class Claim { Open, Taken, Abandoned };
    std::atomic<Claim> claim_{Claim::Open};
};

// The connection task's end of a reply slot: a command destroyed unanswered (the queue
// closed, the task gone) drops its slot, and the caller learns at once.
class ReplyHandle {
  public:
    ReplyHandle() = default;
    explicit ReplyHandle(std::shared_ptr<ReplySlot> slot) : slot_(std::move(slot)) {}
    ReplyHandle(ReplyHandle&& other) noexcept : slot_(std::move(other.slot_)) {}
    ReplyHandle& operator=(ReplyHandle&& other) noexcept;
    ~ReplyHandle();

    void deliver(Reply reply);
    // The command goes on the wire: false when nobody waits for it any more.
    bool take() { return slot_ && slot_->take(); }

  private:
    std::shared_ptr<ReplySlot> slot_;
};

// The open deadlines of one client's commands, oldest first.
class Deadlines {
  public:
    explicit Deadlines(Millis limit) : limit_(limit) {}

    // The slot's deadline is `now` plus the limit.
    void watch(std::shared_ptr<ReplySlot> slot, SteadyTime now);
    // Expires every slot whose deadline is not after `now`; gives the instant to look again.
    SteadyTime expire_due(SteadyTime now);

  private:
    // Forgets the settled slots at the front; the caller holds the lock.
    void forget_settled();

    Millis limit_;
    std::mutex mutex_;
    std::deque<std::pair<SteadyTime, std::weak_ptr<ReplySlot>>> open_;
};

// The watcher task; it ends once the deadlines are gone.
asio::awaitable<void> keep_deadlines(std::weak_ptr<Deadlines> deadlines);

}  // namespace qorb::app::vpn

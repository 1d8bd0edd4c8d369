/*
 * ReplySlot settles once under its mutex, handing the outcome straight to a parked waiter or
 * storing it for a later wait. An atomic claim decides whether take or abandon wins. Deadlines
 * keeps weak slot pointers in a deque sorted by deadline, and keep_deadlines repeatedly calls
 * expire_due, sleeping until the instant it returns. ReplyHandle drops its slot when destroyed or
 * overwritten unless it delivered first.
 */
#include "app/src/vpn/reply_slot.hpp"

#include <algorithm>
#include <asio/experimental/as_tuple.hpp>
#include <vector>

namespace qorb::app::vpn {

void ReplySlot::deliver(Reply reply) {
    settle(std::move(reply), true);
}

void ReplySlot::drop() {
    // A drop carries an error Reply rather than nullopt, so it does not abandon the command. Only
    // expire does.
    settle(Reply(std::unexpected(std::string("Response channel closed"))), false);
}

void ReplySlot::expire() {
    settle(std::nullopt, false);
}

bool ReplySlot::take() {
    auto open = Claim::Open;
    // Succeeds only from Open. It fails if the command was abandoned or already taken.
    return claim_.compare_exchange_strong(open, Claim::Taken);
}

bool ReplySlot::abandon() {
    auto seen = Claim::Open;
    // Also true when already abandoned, so repeated abandons agree. It is false only once taken.
    return claim_.compare_exchange_strong(seen, Claim::Abandoned) || seen == Claim::Abandoned;
}

bool ReplySlot::settled() const {
    std::lock_guard lock(mutex_);
    return settled_;
}

void ReplySlot::settle(Outcome outcome, bool at_once) {
    std::unique_lock lock(mutex_);
    // The first settle wins; a later deliver, drop or expire is ignored.
    if (settled_) return;
    settled_ = true;
    // Marked before the caller can resume: from then on a command still queued is never sent.
    if (!outcome) abandon();
    if (!waiter_) {
        outcome_ = std::move(outcome);
        return;
    }
    auto waiter = std::move(waiter_);
    // The waiter runs outside the lock, so the resumed caller can use the slot again without
    // deadlock.
    lock.unlock();
    waiter(std::move(outcome), at_once);
}

void ReplySlot::park(Waiter waiter) {
    std::unique_lock lock(mutex_);
    if (!settled_) {
        waiter_ = std::move(waiter);
        return;
    }
    lock.unlock();
    // When the slot settled first, the caller always resumes through a post, even for an answer.
    waiter(std::move(outcome_), false);
}

asio::awaitable<std::optional<Reply>> ReplySlot::wait() {
    // handler is the awaiting coroutine's completion handler; park either stores the wrapper or
    // runs it at once.
    auto start = [this](auto handler) {
        park([handler = std::move(handler)](Outcome outcome, bool at_once) mutable {
            auto executor = asio::get_associated_executor(handler);
            auto resume = [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                std::move(handler)(std::move(outcome));
            };
            // dispatch runs the caller right here when this thread serves its executor.
            if (at_once)
                asio::dispatch(executor, std::move(resume));
            else
                asio::post(executor, std::move(resume));
        });
    };
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>, void(Outcome)>(
        std::move(start), asio::use_awaitable);
}

// The current slot is dropped first, so its caller is not left waiting.
ReplyHandle& ReplyHandle::operator=(ReplyHandle&& other) noexcept {
    if (this != &other) {
        if (slot_) slot_->drop();
        slot_ = std::move(other.slot_);
    }
    return *this;
}

ReplyHandle::~ReplyHandle() {
    if (slot_) slot_->drop();
}

void ReplyHandle::deliver(Reply reply) {
    if (!slot_) return;
    slot_->deliver(std::move(reply));
    // Reset after delivery so the destructor does not drop the slot again.
    slot_.reset();
}

void Deadlines::watch(std::shared_ptr<ReplySlot> slot, SteadyTime now) {
    std::lock_guard lock(mutex_);
    forget_settled();
    // Callers race to this lock: a later one never gets an earlier deadline, so the front is
    // always the oldest.
    auto deadline = now + limit_;
    // With a limit of 10 s, if A at now = 5 s gets 15 s and B then arrives with now = 4 s, B gets
    // max(14, 15) = 15 s.
    if (!open_.empty()) deadline = std::max(deadline, open_.back().first);
    open_.emplace_back(deadline, std::move(slot));
}

SteadyTime Deadlines::expire_due(SteadyTime now) {
    std::vector<std::shared_ptr<ReplySlot>> due;
    SteadyTime next = now + limit_;
    {
        std::lock_guard lock(mutex_);
        // Settled and destroyed slots are pruned again before each test, so they are never
        // expired.
        for (forget_settled(); !open_.empty() && open_.front().first <= now; forget_settled()) {
            if (auto slot = open_.front().second.lock()) due.push_back(std::move(slot));
            open_.pop_front();
        }
        if (!open_.empty()) next = open_.front().first;
    }
    // A slot takes its own lock to settle: never inside this one.
    for (auto& slot : due) slot->expire();
    // The result is the oldest open deadline, or a whole limit from now when none is open.
    return next;
}

void Deadlines::forget_settled() {
    while (!open_.empty()) {
        auto slot = open_.front().second.lock();
        // Stops at the first live, unsettled slot. Settled slots further back are removed only
        // once they reach the front.
        if (slot && !slot->settled()) return;
        open_.pop_front();
    }
}

asio::awaitable<void> keep_deadlines(std::weak_ptr<Deadlines> deadlines) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        {
            auto open = deadlines.lock();
            // The task ends once the Deadlines object is destroyed.
            if (!open) co_return;
            timer.expires_at(open->expire_due(std::chrono::steady_clock::now()));
        }
        // as_tuple keeps a cancelled or failed wait from throwing; the loop simply looks again.
        co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
}

}  // namespace qorb::app::vpn

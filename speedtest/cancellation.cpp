/*
 * Copies of a token share one State: cancel sets its flag once and runs the callbacks that
 * on_cancel filed under fresh ids, while a Subscription erases its id when destroyed, through a
 * weak reference that never keeps the state alive. A child is an ordinary token whose own state
 * holds a subscription to its parent.
 */
#include "speedtest/cancellation.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

namespace qorb::speedtest {

struct CancellationToken::State {
    std::atomic<bool> cancelled{false};
    std::mutex mu;
    unsigned long next_id = 1;
    std::map<unsigned long, std::function<void()>> callbacks;
    // A child's link to its parent; dropping the child unregisters it there.
    Subscription parent_link;
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

void CancellationToken::cancel() const {
    std::map<unsigned long, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mu);
        // Only the first cancel gets past here. Because the flag is set under the lock, a
        // concurrent on_cancel either files its callback before the swap or sees the flag and runs
        // the callback at once.
        if (state_->cancelled.exchange(true)) return;
        callbacks.swap(state_->callbacks);
    }
    // Callbacks run outside the lock, in id (registration) order, so one may register or drop
    // subscriptions without deadlocking.
    for (auto& [id, fn] : callbacks) fn();
}

bool CancellationToken::cancelled() const {
    return state_->cancelled.load();
}

CancellationToken CancellationToken::child() const {
    auto child = std::make_shared<State>();
    std::weak_ptr<State> weak = child;
    child->parent_link = on_cancel([weak] {
        // The weak reference lets a dropped child go away. If the parent is already cancelled,
        // on_cancel runs this at once and the new child starts cancelled.
        if (auto state = weak.lock()) CancellationToken(std::move(state)).cancel();
    });
    return CancellationToken(std::move(child));
}

CancellationToken::Subscription CancellationToken::on_cancel(std::function<void()> fn) const {
    {
        std::lock_guard lock(state_->mu);
        if (!state_->cancelled) {
            const unsigned long id = state_->next_id++;
            state_->callbacks.emplace(id, std::move(fn));
            return Subscription(state_, id);
        }
    }
    fn();
    return Subscription();
}

CancellationToken::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
    other.id_ = 0;
}

CancellationToken::Subscription& CancellationToken::Subscription::operator=(
    Subscription&& other) noexcept {
    if (this != &other) {
        Subscription dropped(std::move(*this));
        state_ = std::move(other.state_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

CancellationToken::Subscription::~Subscription() {
    if (id_ == 0) return;
    if (auto state = state_.lock()) {
        std::lock_guard lock(state->mu);
        state->callbacks.erase(id_);
    }
}

}  // namespace qorb::speedtest

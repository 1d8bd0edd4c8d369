/*
 * Implements the waiter queue shared by AsyncMutex and AsyncRwLock. acquire first tries the fast
 * path under the internal mutex; on failure it enqueues a waiter that wraps the coroutine's
 * completion handler. release hands the lock to the head of the queue (one writer, or every
 * consecutive reader at the front) and posts each granted handler. Holder counts are updated on
 * the waiter's behalf before it resumes, so a resumed coroutine already owns the lock and must not
 * take it again.
 */
#include "runtime/async_lock.hpp"

namespace qorb::runtime {

namespace detail {

bool LockCore::free_for(bool exclusive) const {
    if (exclusive) return !writer_ && readers_ == 0;
    // A queued waiter means someone (at least a writer) is ahead; readers must not pass it.
    return !writer_ && queue_.empty();
}

bool LockCore::try_acquire(bool exclusive) {
    std::lock_guard lock(mu_);
    if (!free_for(exclusive)) return false;
    if (exclusive)
        writer_ = true;
    else
        ++readers_;
    return true;
}

void LockCore::release(bool exclusive) {
    std::deque<std::unique_ptr<Waiter>> granted;
    {
        std::lock_guard lock(mu_);
        if (exclusive)
            writer_ = false;
        else
            --readers_;
        // Ownership passes only once nothing is held: a reader leaving while other readers remain
        // grants nothing, and the last holder to leave wakes the queue.
        if (writer_ || readers_ > 0 || queue_.empty()) return;
        if (queue_.front()->exclusive) {
            writer_ = true;
            granted.push_back(std::move(queue_.front()));
            queue_.pop_front();
        } else {
            // Example: with queue R, R, W, R after a writer leaves, the first two readers are
            // admitted (readers_ becomes 2), while W stays at the head and keeps the last R behind
            // it.
            while (!queue_.empty() && !queue_.front()->exclusive) {
                ++readers_;
                granted.push_back(std::move(queue_.front()));
                queue_.pop_front();
            }
        }
    }
    // Resumption is posted outside the internal mutex so a granted waiter never contends
    // with the thread that released.
    for (auto& w : granted) w->grant();
}

void LockCore::enqueue(std::unique_ptr<Waiter> waiter) {
    bool now = false;
    {
        std::lock_guard lock(mu_);
        // The lock may have been released between the failed fast path and this point.
        if (queue_.empty() && free_for(waiter->exclusive)) {
            if (waiter->exclusive)
                writer_ = true;
            else
                ++readers_;
            now = true;
        } else {
            queue_.push_back(std::move(waiter));
        }
    }
    // On the granted path the waiter was never moved into the queue, so it is still owned here;
    // its handler is posted outside mu_.
    if (now) waiter->grant();
}

asio::awaitable<void> LockCore::acquire(bool exclusive) {
    // An uncontended lock returns without suspending or allocating a waiter.
    if (try_acquire(exclusive)) co_return;
    auto init = [this, exclusive](auto handler) {
        using H = decltype(handler);
        // The handler is this coroutine's resumption, and grant posts it to the handler's
        // associated executor.
        auto waiter = std::make_unique<HandlerWaiter<H>>(std::move(handler));
        waiter->exclusive = exclusive;
        enqueue(std::move(waiter));
    };
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(std::move(init),
                                                                         asio::use_awaitable);
}

std::size_t LockCore::readers() const {
    std::lock_guard lock(mu_);
    return readers_;
}

bool LockCore::writer() const {
    std::lock_guard lock(mu_);
    return writer_;
}

}  // namespace detail

asio::awaitable<LockGuard> AsyncMutex::lock() {
    co_await core_.acquire(true);
    co_return LockGuard(&core_, true);
}

LockGuard AsyncMutex::try_lock() {
    return core_.try_acquire(true) ? LockGuard(&core_, true) : LockGuard();
}

asio::awaitable<LockGuard> AsyncRwLock::read() {
    co_await core_.acquire(false);
    co_return LockGuard(&core_, false);
}

asio::awaitable<LockGuard> AsyncRwLock::write() {
    co_await core_.acquire(true);
    co_return LockGuard(&core_, true);
}

LockGuard AsyncRwLock::try_read() {
    return core_.try_acquire(false) ? LockGuard(&core_, false) : LockGuard();
}

LockGuard AsyncRwLock::try_write() {
    return core_.try_acquire(true) ? LockGuard(&core_, true) : LockGuard();
}

}  // namespace qorb::runtime

#pragma once
// The asynchronous locks of the project: a mutual-exclusion lock and a read-write lock whose
// waiters are suspended coroutines, not blocked threads. Use them where a lock must be held
// across a co_await; a short section that never awaits keeps using std::shared_mutex.
//
//   AsyncRwLock lock;
//   {
//       auto guard = co_await lock.write();   // released when `guard` goes out of scope
//       co_await something_slow();
//   }
//
// Locking contract:
// - Waiters are served in arrival order. A waiting writer blocks readers that come after it,
//   so a stream of readers never starves a writer; consecutive readers at the head of the
//   queue are admitted together.
// - Ownership passes to the next waiter at release time; the waiter's coroutine is resumed
//   through its own executor, never inline in the releasing thread.
// - Not re-entrant: locking a lock the same task holds waits forever.
// - A waiting coroutine cannot be cancelled; it waits until it is granted the lock. Locks are
//   to be destroyed only after the runtime that waits on them has stopped.
#include <asio.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <utility>

namespace qorb::runtime {

namespace detail {

// The queue and holder counts shared by both lock kinds.
class LockCore {
  public:
    LockCore() = default;
    LockCore(const LockCore&) = delete;
    LockCore& operator=(const LockCore&) = delete;

    bool try_acquire(bool exclusive);
    void release(bool exclusive);
    asio::awaitable<void> acquire(bool exclusive);

    // Holder counts, for tests and assertions only.
    std::size_t readers() const;
    bool writer() const;

  private:
    struct Waiter {
        virtual ~Waiter() = default;
        virtual void grant() = 0;  // posts the waiting coroutine's resumption
        bool exclusive = false;
    };
    template <class Handler>
    struct HandlerWaiter;

    bool free_for(bool exclusive) const;
    void enqueue(std::unique_ptr<Waiter> waiter);

    mutable std::mutex mu_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    std::deque<std::unique_ptr<Waiter>> queue_;
};

template <class Handler>
struct LockCore::HandlerWaiter final : Waiter {
    explicit HandlerWaiter(Handler h) : handler(std::move(h)) {}
    void grant() override {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
    }
    Handler handler;
};

}  // namespace detail

// Releases its lock on destruction. Movable; a moved-from guard releases nothing.
class LockGuard {
  public:
    LockGuard() = default;
    LockGuard(detail::LockCore* core, bool exclusive) : core_(core), exclusive_(exclusive) {}
    LockGuard(LockGuard&& other) noexcept
        : core_(std::exchange(other.core_, nullptr)), exclusive_(other.exclusive_) {}
    LockGuard& operator=(LockGuard&& other) noexcept {
        if (this != &other) {
            unlock();
            core_ = std::exchange(other.core_, nullptr);
            exclusive_ = other.exclusive_;
        }
        return *this;
    }
    ~LockGuard() { unlock(); }

    // Releases early; a second call does nothing.
    void unlock() {
        if (core_) std::exchange(core_, nullptr)->release(exclusive_);
    }
    bool owns_lock() const { return core_ != nullptr; }
    explicit operator bool() const { return owns_lock(); }

  private:
    detail::LockCore* core_ = nullptr;
    bool exclusive_ = false;
};

class AsyncMutex {
  public:
    asio::awaitable<LockGuard> lock();
    // An empty guard when the lock is taken.
    LockGuard try_lock();
    bool locked() const { return core_.writer(); }

  private:
    detail::LockCore core_;
};

class AsyncRwLock {
  public:
    asio::awaitable<LockGuard> read();
    asio::awaitable<LockGuard> write();
    // Empty guards when the lock cannot be taken at once.
    LockGuard try_read();
    LockGuard try_write();

    std::size_t readers() const { return core_.readers(); }
    bool write_locked() const { return core_.writer(); }

  private:
    detail::LockCore core_;
};

// A value behind an AsyncRwLock: the guards give access to the value while they hold the lock.
template <class T>
class AsyncRwCell {
  public:
    class ReadGuard {
      public:
        ReadGuard(LockGuard lock, const T* value) : lock_(std::move(lock)), value_(value) {}
        const T& operator*() const { return *value_; }
        const T* operator->() const { return value_; }
        void unlock() { lock_.unlock(); }

      private:
        LockGuard lock_;
        const T* value_;
    };
    class WriteGuard {
      public:
        WriteGuard(LockGuard lock, T* value) : lock_(std::move(lock)), value_(value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }
        void unlock() { lock_.unlock(); }

      private:
        LockGuard lock_;
        T* value_;
    };

    AsyncRwCell() = default;
    explicit AsyncRwCell(T value) : value_(std::move(value)) {}

    asio::awaitable<ReadGuard> read() {
        LockGuard lock = co_await lock_.read();
        co_return ReadGuard(std::move(lock), &value_);
    }
    asio::awaitable<WriteGuard> write() {
        LockGuard lock = co_await lock_.write();
        co_return WriteGuard(std::move(lock), &value_);
    }

  private:
    AsyncRwLock lock_;
    T value_{};
};

}  // namespace qorb::runtime

#pragma once
// A value shared between the tunnel's tasks and the command handler, behind its own
// read-write lock. Every access is a short section that never waits: the lock is never held
// across a co_await, a sleep or a network wait.
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace qorb::daemon::tunnel {

template <class T>
class SharedCell {
  public:
    explicit SharedCell(T value = T{}) : value_(std::move(value)) {}
    SharedCell(const SharedCell&) = delete;
    SharedCell& operator=(const SharedCell&) = delete;

    T get() const {
        std::shared_lock lock(mu_);
        return value_;
    }
    void set(T value) {
        std::unique_lock lock(mu_);
        value_ = std::move(value);
    }
    // f(T&) under the write lock.
    template <class F>
    decltype(auto) write(F&& f) {
        std::unique_lock lock(mu_);
        return std::forward<F>(f)(value_);
    }
    // f(const T&) under the read lock.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mu_);
        return std::forward<F>(f)(value_);
    }

  private:
    mutable std::shared_mutex mu_;
    T value_;
};

template <class T>
using Shared = std::shared_ptr<SharedCell<T>>;

template <class T>
Shared<T> make_shared_cell(T value) {
    return std::make_shared<SharedCell<T>>(std::move(value));
}

}  // namespace qorb::daemon::tunnel

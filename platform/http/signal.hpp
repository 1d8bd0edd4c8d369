#pragma once
// A one-shot signal between the worker thread and coroutines: `set` once from any thread;
// every waiter, earlier or later, resumes on its own executor (never on the setter's thread).
#include <asio.hpp>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qorb::http {

class Signal {
  public:
    template <class Token>
    auto async_wait(Token&& token) {
        auto init = [this](auto handler) {
            std::unique_lock lock(mu_);
            if (!set_) {
                waiters_.emplace_back([h = std::move(handler)]() mutable { resume(std::move(h)); });
                return;
            }
            lock.unlock();
            resume(std::move(handler));
        };
        return asio::async_initiate<Token, void()>(std::move(init), token);
    }

    void set() {
        std::vector<std::move_only_function<void()>> waiters;
        {
            std::lock_guard lock(mu_);
            if (set_) return;
            set_ = true;
            waiters.swap(waiters_);
        }
        for (auto& w : waiters) w();
    }

  private:
    template <class Handler>
    static void resume(Handler handler) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, std::move(handler));
    }

    std::mutex mu_;
    bool set_ = false;
    std::vector<std::move_only_function<void()>> waiters_;
};

}  // namespace qorb::http

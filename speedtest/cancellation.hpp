#pragma once
// A cancellation token: a flag that is set once and can be read at any time from any thread.
// Child tokens are cancelled together with their parent and can also be cancelled on their
// own; copies of a token share one flag.
#include <functional>
#include <memory>

namespace qorb::speedtest {

class CancellationToken {
  public:
    struct State;

    // While alive, keeps a callback registered with `on_cancel`.
    class Subscription {
      public:
        Subscription() = default;
        Subscription(std::weak_ptr<State> state, unsigned long id)
            : state_(std::move(state)), id_(id) {}
        Subscription(Subscription&& other) noexcept;
        Subscription& operator=(Subscription&& other) noexcept;
        ~Subscription();

      private:
        std::weak_ptr<State> state_;
        unsigned long id_ = 0;
    };

    CancellationToken();

    void cancel() const;
    bool cancelled() const;
    CancellationToken child() const;

    // Runs `fn` once when the token is cancelled, on the cancelling thread, or at once when it
    // already is. `fn` must own what it touches: it may run while the subscription is dropped.
    [[nodiscard]] Subscription on_cancel(std::function<void()> fn) const;

  private:
    explicit CancellationToken(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace qorb::speedtest

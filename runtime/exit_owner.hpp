#pragma once
// The one owner of everything that posts into a runtime from a thread of its own or outlives
// the request that made it: an HTTP client's worker (the page's services, the updater, the
// bundle check and download, a speed test's transfers) and the calls on the blocking pool.
// Such a thing is often kept alive only by what it will post to (a coroutine frame waiting on
// a transfer that holds the frame), so nothing else would ever end it; it would post into a
// runtime that is gone.
//
// A thing is adopted weakly, with the action that ends it: once that action has returned the
// thing no longer posts. The program's one place that ends the runtime calls end_all() after
// the runtime's threads have stopped and before the runtime is destroyed (Runtime::end_owned).
#include <asio/execution_context.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qorb::runtime {

class ExitOwner final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;
    explicit ExitOwner(asio::execution_context& context) : service(context) {}

    // Keeps `end` for as long as `thing` lives; a thing adopted after end_all() is ended at once.
    void adopt(std::weak_ptr<void> thing, std::function<void()> end);
    // Runs the end action of every adopted thing still alive. Idempotent.
    void end_all();

  private:
    void shutdown() override { end_all(); }

    struct Adopted {
        std::weak_ptr<void> thing;
        std::function<void()> end;
    };
    std::mutex mu_;
    bool ended_ = false;
    std::vector<Adopted> adopted_;
};

ExitOwner& exit_owner(asio::execution_context& context);

// Adopts `thing`, whose shutdown() ends it.
template <class T>
void adopt_for_exit(asio::execution_context& context, const std::shared_ptr<T>& thing) {
    std::weak_ptr<T> weak = thing;
    exit_owner(context).adopt(weak, [weak] {
        if (auto alive = weak.lock()) alive->shutdown();
    });
}

}  // namespace qorb::runtime

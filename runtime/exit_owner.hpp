#pragma once
// The one owner of everything that posts into a runtime from a thread of its own or outlives
// the request that made it: an HTTP client's worker (the page's services, the updater, the
// bundle check and download, a speed test's transfers) and the calls on the blocking pool.
// Such a thing is often kept alive only by what it will post to (a coroutine frame waiting on
// a transfer that holds the frame), so nothing else would ever end it; it would post into a
// runtime that is gone.
//
// A thing is adopted weakly, with how it ends: `stop` asks it to end and returns at once;
// `finish` waits for it until a deadline and says whether it has ended. Once `finish` has
// returned the thing no longer posts, whatever it answered: a thing still running then is left
// to end on its own and posts nothing more. The program's one place that ends the runtime
// calls end_all() after the runtime's threads have stopped and before the runtime is destroyed
// (Runtime::end_owned): it asks every thing to stop before it waits for any, so that one thing
// that does not end costs the others nothing, and the whole end waits at most until the
// deadline.
#include <asio/execution_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace qorb::runtime {

using ExitDeadline = std::chrono::steady_clock::time_point;

class ExitOwner final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;
    explicit ExitOwner(asio::execution_context& context) : service(context) {}

    // Keeps the ending for as long as `thing` lives; a thing adopted after end_all() is ended
    // at once, within a short bound of its own.
    void adopt(std::weak_ptr<void> thing, std::function<void()> stop,
               std::function<bool(ExitDeadline)> finish);
    // Asks every adopted thing still alive to stop, then waits for each until `deadline`;
    // returns whether every one has ended. Idempotent.
    bool end_all(ExitDeadline deadline);

  private:
    // A context destroyed without end_all() (a test's own context) ends what it holds here.
    void shutdown() override;

    struct Adopted {
        std::weak_ptr<void> thing;
        std::function<void()> stop;
        std::function<bool(ExitDeadline)> finish;
    };
    std::mutex mu_;
    bool ended_ = false;
    std::vector<Adopted> adopted_;
};

ExitOwner& exit_owner(asio::execution_context& context);

// Adopts `thing`, which ends with stop() and shutdown(deadline).
template <class T>
void adopt_for_exit(asio::execution_context& context, const std::shared_ptr<T>& thing) {
    std::weak_ptr<T> weak = thing;
    exit_owner(context).adopt(
        weak,
        [weak] {
            if (auto alive = weak.lock()) alive->stop();
        },
        [weak](ExitDeadline deadline) {
            auto alive = weak.lock();
            return !alive || alive->shutdown(deadline);
        });
}

// Keeps `what` reachable and never destroyed, for the rest of the process: what a piece of
// work still holds when its end was not waited for (a call, a request, their completions and
// captures) would otherwise post, or answer, into what has gone when it is destroyed; and the
// process's leak check does not count what its end simply did not wait for.
void keep_forever(std::shared_ptr<void> what);

}  // namespace qorb::runtime

#include "runtime/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/exit_owner.hpp"

namespace qorb::runtime {
namespace {

constexpr std::size_t kMaxThreads = 16;

// What a call that outlived its pool's release still holds: neither run nor destroyed (the
// completion would post, and the work's captures may answer, into what has gone).
void keep_forever(BlockingJob job, BlockingCompletion completion) {
    runtime::keep_forever(std::make_shared<std::pair<BlockingJob, BlockingCompletion>>(
        std::move(job), std::move(completion)));
}

// Shared by the pool and its threads; the threads are detached, so a thread whose call
// outlives the release holds this alone.
struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::deque<BlockingJob> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t busy = 0;
    bool stopping = false;
    bool released = false;
};

void serve(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mu);
    for (;;) {
        ++state->idle;
        state->changed.wait(lock, [&] { return state->stopping || !state->queue.empty(); });
        --state->idle;
        if (state->queue.empty()) break;
        BlockingJob job = std::move(state->queue.front());
        state->queue.pop_front();
        ++state->busy;
        lock.unlock();
        BlockingCompletion completion = job();
        lock.lock();
        // Under the lock, so that a release either comes before the completion or after it.
        if (state->released) {
            keep_forever(std::move(job), std::move(completion));
        } else {
            if (completion) completion();
            // What the call leaves goes outside the lock: its captures may start another call.
            lock.unlock();
            completion = nullptr;
            job = nullptr;
            lock.lock();
        }
        --state->busy;
        state->changed.notify_all();
    }
    --state->threads;
    state->changed.notify_all();
}

class BlockingPool final : public asio::execution_context::service {
  public:
    static asio::execution_context::id id;
    explicit BlockingPool(asio::execution_context& context)
        : service(context), state_(std::make_shared<State>()) {}

    void run(BlockingJob job) {
        std::unique_lock lock(state_->mu);
        if (state_->stopping) {
            lock.unlock();
            return;  // dropped outside the lock: its captures may call back in
        }
        state_->queue.push_back(std::move(job));
        if (state_->idle < state_->queue.size() && state_->threads < kMaxThreads) {
            ++state_->threads;
            std::thread(serve, state_).detach();
        }
        state_->changed.notify_one();
    }

    bool release(std::chrono::steady_clock::time_point deadline) {
        std::deque<BlockingJob> dropped;
        bool all_ended;
        {
            std::unique_lock lock(state_->mu);
            state_->stopping = true;
            dropped.swap(state_->queue);
            state_->changed.notify_all();
            all_ended =
                state_->changed.wait_until(lock, deadline, [&] { return state_->busy == 0; });
            state_->released = true;
        }
        return all_ended;
    }

  private:
    // Without a release: every call, queued ones included, ends and completes into a context
    // that still exists (which then discards what it was handed).
    void shutdown() override {
        std::unique_lock lock(state_->mu);
        state_->stopping = true;
        state_->changed.notify_all();
        state_->changed.wait(lock, [&] { return state_->released || state_->threads == 0; });
    }

    std::shared_ptr<State> state_;
};
asio::execution_context::id BlockingPool::id;

}  // namespace

void run_blocking(asio::execution_context& context, BlockingJob job) {
    asio::use_service<BlockingPool>(context).run(std::move(job));
}

bool release_blocking(asio::execution_context& context,
                      std::chrono::steady_clock::time_point deadline) {
    return asio::use_service<BlockingPool>(context).release(deadline);
}

}  // namespace qorb::runtime

#include "runtime/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "runtime/exit_owner.hpp"

namespace qorb::runtime {
namespace {

// What a call that outlived its pool's release still holds: neither run nor destroyed (the
// completion would post, and the work's captures may answer, into what has gone).
void keep_forever(BlockingJob job, BlockingCompletion completion) {
    runtime::keep_forever(std::make_shared<std::pair<BlockingJob, BlockingCompletion>>(
        std::move(job), std::move(completion)));
}

struct Waiting {
    std::uint64_t arrival;
    BlockingJob job;
};

// Shared by the pool and its threads; the threads are detached, so a thread whose call
// outlives the release holds this alone.
struct State {
    std::mutex mu;
    std::condition_variable changed;
    std::array<std::deque<Waiting>, kBlockingKinds> queues;
    std::array<std::size_t, kBlockingKinds> running{};
    std::uint64_t arrivals = 0;
    std::size_t threads = 0;  // started and not yet ended
    std::size_t idle = 0;
    std::size_t busy = 0;
    bool stopping = false;
    bool released = false;

    BlockingLoad load() const {
        BlockingLoad load;
        for (std::size_t k = 0; k < kBlockingKinds; ++k) {
            load[k].running = running[k];
            load[k].waiting = queues[k].size();
            if (!queues[k].empty()) load[k].oldest = queues[k].front().arrival;
        }
        return load;
    }
};

void serve(std::shared_ptr<State> state) {
    std::unique_lock lock(state->mu);
    for (;;) {
        std::optional<BlockingKind> kind;
        ++state->idle;
        state->changed.wait(lock, [&] {
            kind = next_kind(state->load());
            return kind || state->stopping;
        });
        --state->idle;
        // Stopping with nothing that may start: a call still waiting belongs to a kind whose
        // share is running, and a thread that ends one of those takes it.
        if (!kind) break;
        const auto k = static_cast<std::size_t>(*kind);
        BlockingJob job = std::move(state->queues[k].front().job);
        state->queues[k].pop_front();
        ++state->running[k];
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
        --state->running[k];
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

    void run(BlockingKind kind, BlockingJob job) {
        std::unique_lock lock(state_->mu);
        if (state_->stopping) {
            lock.unlock();
            return;  // dropped outside the lock: its captures may call back in
        }
        state_->queues[static_cast<std::size_t>(kind)].push_back(
            Waiting{state_->arrivals++, std::move(job)});
        if (state_->idle < startable(state_->load()) && state_->threads < kBlockingThreads) {
            // Counted once it runs: a thread that could not be started leaves the call waiting
            // for one that is free or started later, and the count true for the end's wait.
            try {
                std::thread(serve, state_).detach();
                ++state_->threads;
            } catch (const std::system_error& e) {
                log::warn("qorb::runtime", "No thread for a blocking call ({}): it waits for one",
                          e.what());
            }
        }
        state_->changed.notify_all();
    }

    bool release(std::chrono::steady_clock::time_point deadline) {
        std::array<std::deque<Waiting>, kBlockingKinds> dropped;
        bool all_ended;
        {
            std::unique_lock lock(state_->mu);
            state_->stopping = true;
            dropped.swap(state_->queues);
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

void run_blocking(asio::execution_context& context, BlockingKind kind, BlockingJob job) {
    asio::use_service<BlockingPool>(context).run(kind, std::move(job));
}

bool release_blocking(asio::execution_context& context,
                      std::chrono::steady_clock::time_point deadline) {
    return asio::use_service<BlockingPool>(context).release(deadline);
}

}  // namespace qorb::runtime

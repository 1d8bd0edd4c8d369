#pragma once
// Lanes: a few contexts beside the runtime's pool, each run by one thread of its own, for
// tasks that wait on one socket and answer at once (the service's IPC clients). Such a task is
// woken, runs and goes back to waiting on the one thread that polls its socket. On the pool, a
// wake-up hands the polling to another thread while the first runs the task, so every
// exchange crosses threads, and on a virtual machine a wake-up across CPUs costs several
// times the exchange itself.
//
// A runtime owns its lanes (runtime.hpp says in which order they end).
#include <asio.hpp>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qorb::runtime {

class Lanes {
  public:
    Lanes() = default;
    // Stops the lanes; their contexts, and the tasks still waiting there, go with this object.
    ~Lanes();
    Lanes(const Lanes&) = delete;
    Lanes& operator=(const Lanes&) = delete;

    // New tasks take the lanes in turn; this is the next one's executor. The lanes start on
    // first use, so a program that needs none has no idle threads for them.
    asio::any_io_executor next();

    // Stops the lanes and joins their threads. Idempotent.
    void stop();

  private:
    using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

    std::mutex mu_;
    std::vector<std::unique_ptr<asio::io_context>> contexts_;
    std::vector<WorkGuard> guards_;
    std::vector<std::thread> threads_;
    std::size_t next_ = 0;
    bool stopped_ = false;
};

// Makes `lanes` the lanes of the runtime that runs `context` (none: nullptr); the runtime does
// this.
void attach_lanes(asio::execution_context& context, Lanes* lanes);

// The next lane of the runtime that runs `context`, or nothing when no runtime runs it. A
// task on a lane runs on that lane's thread only: a task that blocks holds up every other task
// of its lane.
std::optional<asio::any_io_executor> next_lane(asio::execution_context& context);

}  // namespace qorb::runtime

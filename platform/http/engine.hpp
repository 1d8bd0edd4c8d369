#pragma once
// The worker behind a `Client`: one libcurl multi handle and the one thread that drives it.
// Only the worker thread touches libcurl handles; other threads hand it requests and
// cancellations through `submit` and `wake`.
//
// Ending: `stop` asks the worker to end every request as Cancelled; `shutdown` then waits for
// it until a deadline. A worker still running then (held inside libcurl or in a request's
// callback, which must never happen) is left to end on its own: from then on it completes no
// request and calls no callback, since the runtimes they would post into may be gone, and
// what it still holds of its requests is kept, never destroyed (runtime::keep_forever). The
// worker holds the engine, so a worker left running never outlives it.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/http/client.hpp"
#include "platform/http/signal.hpp"

namespace qorb::http {

// What a `Transfer` and the worker share about one request.
struct TransferState {
    std::weak_ptr<Engine> engine;
    std::atomic<bool> cancel_requested{false};
    std::atomic<bool> body_held{false};

    std::mutex mu;
    std::optional<Head> head;
    std::optional<Error> error;  // set when the request ended in failure
    std::string body;

    Signal head_known;  // the head arrived, or the request ended without one
    Signal ended;
};

struct Job;

// What the worker passes through to post into its callers' runtimes: completing a request and
// calling a request's callback. Closing it stops every later post.
class PostGate {
  public:
    // Runs `post` unless the gate is closed; returns whether it ran.
    template <class F>
    bool pass(F&& post) {
        std::lock_guard lock(mu_);
        if (closed_.load(std::memory_order_relaxed)) return false;
        post();
        return true;
    }
    // Closes the gate once a post under way has ended. A post takes microseconds; one still
    // under way after a short grace is a callback that does not return, and only its own code
    // is left to run.
    void close();

  private:
    std::timed_mutex mu_;
    std::atomic<bool> closed_{false};
};

class Engine {
  public:
    static std::expected<std::shared_ptr<Engine>, std::string> create(ClientOptions options);
    Engine(ClientOptions options, CURLM* multi);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void submit(Request request, std::shared_ptr<TransferState> state);
    void wake();
    // Asks the worker to end every request with Cancelled and to stop; returns at once.
    void stop();
    // stop(), then waits until `deadline` for the worker to end; returns whether it has. A
    // worker still running then is left (see the top of this file). Called on the worker
    // itself (a callback letting the last client go), it waits for nothing. Idempotent.
    bool shutdown(std::chrono::steady_clock::time_point deadline);

    PostGate& gate() { return gate_; }

  private:
    void run();
    std::unique_ptr<Job> make_job(Request request, std::shared_ptr<TransferState> state);
    void begin(std::unique_ptr<Job> job);
    void end(CURL* easy, std::optional<Error> error);
    // A request leaves the worker: it is completed, or, once the gate is closed, kept as it is,
    // neither completed nor destroyed (its waiters and its callbacks' captures belong to
    // runtimes that may be gone).
    void settle(std::unique_ptr<Job> job, std::optional<Error> error);
    void end_expired();
    void resume_released();
    long poll_timeout_ms();

    ClientOptions options_;
    CURLM* multi_;
    PostGate gate_;

    std::mutex mu_;
    bool stopping_ = false;
    bool finished_ = false;  // the worker has settled every request and returned
    std::condition_variable finished_changed_;
    std::vector<std::pair<Request, std::shared_ptr<TransferState>>> incoming_;

    // Only one caller at a time waits for the worker, joins it or leaves it.
    std::mutex end_mu_;
    std::thread worker_;
    std::atomic<std::thread::id> worker_id_;

    // Worker thread only.
    std::unordered_map<CURL*, std::unique_ptr<Job>> jobs_;
};

// Ends a request that never reached libcurl, or whose handle is already gone.
void complete(TransferState& state, std::optional<Error> error);

}  // namespace qorb::http

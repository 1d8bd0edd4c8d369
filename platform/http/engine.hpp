#pragma once
// The worker behind a `Client`: one libcurl multi handle and the one thread that drives it.
// Only the worker thread touches libcurl handles; other threads hand it requests and
// cancellations through `submit` and `wake`.
#include <curl/curl.h>

#include <atomic>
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

class Engine {
  public:
    static std::expected<std::shared_ptr<Engine>, std::string> create(ClientOptions options);
    Engine(ClientOptions options, CURLM* multi);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    void submit(Request request, std::shared_ptr<TransferState> state);
    void wake();
    // Ends every request with Cancelled and joins the worker thread. Idempotent.
    void shutdown();

  private:
    void run();
    void begin(Request request, std::shared_ptr<TransferState> state);
    void end(CURL* easy, std::optional<Error> error);
    void end_expired();
    void resume_released();
    long poll_timeout_ms();

    ClientOptions options_;
    CURLM* multi_;
    std::thread worker_;

    std::mutex mu_;
    bool stopping_ = false;
    std::vector<std::pair<Request, std::shared_ptr<TransferState>>> incoming_;

    // Worker thread only.
    std::unordered_map<CURL*, std::unique_ptr<Job>> jobs_;
};

// Ends a request that never reached libcurl, or whose handle is already gone.
void complete(TransferState& state, std::optional<Error> error);

}  // namespace qorb::http

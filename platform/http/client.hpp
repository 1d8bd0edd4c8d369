#pragma once
// The HTTP(S) client shared by everything in the application that talks HTTP: the speed test,
// front-end bundle updates and the page's HTTP plug-in.
//
// One `Client` owns one libcurl multi handle driven by one worker thread; any number of
// requests run on it at once. A request is started with `Client::start`, which returns a
// `Transfer` at once; coroutines then await its response head and its end. Completions are
// posted to the awaiting coroutine's own executor, never run on the worker thread.
//
// Time-outs are optional: absent means no limit, and zero means "at once" (libcurl would read
// zero as "no limit", which is never what a caller with a zero budget wants).
//
// Callbacks in a `Request` (`on_head`, `on_data`, `on_sent`) run on the worker thread: they must be
// quick and must not block; returning false aborts the request (it then ends as Cancelled).
#include <asio.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorb::http {

using Millis = std::chrono::milliseconds;
using Fields = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::string_view kDefaultUserAgent = "qorb/0.9.2";

enum class Method { Get, Post };

struct ClientOptions {
    // Limit for establishing a connection (libcurl's default of 300 s when absent).
    std::optional<Millis> connect_timeout;
    // Limit for a whole request, head and body; a request's own `timeout` takes precedence.
    std::optional<Millis> timeout;
    std::string user_agent{kDefaultUserAgent};
    // Redirects followed per request; 0 reports the redirect response itself.
    long max_redirects = 10;
    // Most bytes left unsent in a connection's kernel buffer (TCP_NOTSENT_LOWAT). Without it a
    // slow peer lets the kernel swallow megabytes of an upload at once, so bytes reported by
    // `on_sent` run far ahead of the bytes that really left.
    std::optional<int> unsent_limit;
};

struct Head;

struct Request {
    Method method = Method::Get;
    // Another method ("PUT", "DELETE", "HEAD", ...) sent as given instead of `method`; a `body`
    // is then sent as with POST.
    std::string method_name;
    std::string url;
    Fields query;    // appended to the URL, percent-encoded
    Fields headers;  // sent as given; an empty value sends the header with no value
    // POST body, shared without copying (many requests may send the same buffer).
    std::shared_ptr<const std::string> body;
    // Limit for establishing the connection; overrides the client's.
    std::optional<Millis> connect_timeout;
    // Limit from the start of the request until its response head has arrived.
    std::optional<Millis> head_timeout;
    // Limit for the whole request; overrides the client's.
    std::optional<Millis> timeout;
    // After the head, the longest wait for the next body piece.
    std::optional<Millis> idle_timeout;
    // The final response head, before any body piece (worker thread).
    std::function<bool(const Head& head)> on_head;
    // The most body bytes collected: a longer body ends the request as Failed, "the response
    // body is larger than N bytes". Does not apply with `on_data`.
    std::optional<std::size_t> body_limit;
    // Body pieces as they arrive (worker thread). When set, the body is not collected.
    std::function<bool(std::string_view piece)> on_data;
    // Upload bytes handed to the connection, piece by piece (worker thread).
    std::function<bool(std::size_t bytes)> on_sent;
};

struct Head {
    int status = 0;
    std::string reason;  // the standard reason phrase of `status`, "" when it has none
    Fields headers;      // in arrival order, names as sent

    bool success() const { return status >= 200 && status <= 299; }
    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

struct Response {
    Head head;
    std::string body;  // empty when the request had an `on_data` callback
};

struct Error {
    enum class Kind {
        HeadTimeout,  // the request's `head_timeout` passed before its head arrived
        IdleTimeout,  // the request's `idle_timeout` passed without a body piece
        Cancelled,    // `Transfer::cancel`, a callback returning false, or client shutdown
        Failed,       // any other failure; `message` describes it
    };
    Kind kind = Kind::Failed;
    std::string message;
};

// The standard reason phrase of an HTTP status code ("OK", "Service Unavailable"), or "".
std::string_view reason_phrase(int status);

class Engine;
struct TransferState;

class Transfer {
  public:
    explicit Transfer(std::shared_ptr<TransferState> state) : state_(std::move(state)) {}

    // Resolves when the final response head has arrived, or with the request's error.
    asio::awaitable<std::expected<Head, Error>> head();
    // Resolves when the request has ended: the head and the collected body (handed over to the
    // first caller only), or the error.
    asio::awaitable<std::expected<Response, Error>> finish();
    // Aborts the request unless it has already ended. Safe from any thread, any number of times.
    void cancel();
    // Holds the body back: no further piece is delivered until resume_body(), so the
    // connection's buffers fill and the server has to wait. Time-outs keep running (an idle
    // time-out excepted). Safe from any thread, including the request's own callbacks.
    void hold_body();
    void resume_body();

  private:
    std::shared_ptr<TransferState> state_;
};

class Client {
  public:
    // A client whose completions go to the runtime of `runtime`: that runtime's exit owner
    // (runtime/exit_owner.hpp) adopts it and shuts it down before the runtime ends, whoever
    // else still holds it (often only the coroutine frame its own transfer keeps alive).
    static std::expected<std::shared_ptr<Client>, std::string> create(
        asio::execution_context& runtime, ClientOptions options = {});
    explicit Client(std::shared_ptr<Engine> engine);
    // Calls shutdown().
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    std::shared_ptr<Transfer> start(Request request);
    // start() then finish(): the whole response.
    asio::awaitable<std::expected<Response, Error>> fetch(Request request);
    // Asks the client to end: every request still running ends as Cancelled and a request
    // started later ends at once as Cancelled. Returns at once.
    void stop();
    // stop(), then waits until `deadline` at most for the worker thread to end; returns whether
    // it has. Once it has, every completion has been posted, so an owner that must not outlive
    // its executors (a runtime about to end) calls this first, whoever else still holds the
    // client. A request never holds the worker, a name lookup in flight included; a worker
    // still running at the deadline all the same is left to end on its own and completes
    // nothing from then on. Idempotent.
    bool shutdown(std::chrono::steady_clock::time_point deadline);
    // shutdown() within kShutdownBound.
    void shutdown();

    static constexpr Millis kShutdownBound{1000};

  private:
    std::shared_ptr<Engine> engine_;
};

}  // namespace qorb::http

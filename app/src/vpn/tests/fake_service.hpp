/*
 * Runs a fake service on daemon.sock in a fresh temporary directory, with its io_context on a
 * private thread started by the constructor. accept_loop numbers each accepted connection from 0
 * and spawns one serve coroutine per connection. serve records each command under mu_ and asks the
 * current Script what to do. The test thread reads the records and counters under the same mutex.
 * stop and restart post their work to the io thread and block until it has run, so the listener
 * only ever changes on that thread.
 */
#pragma once
// A stand-in for the service on a Unix socket of a temporary directory, for the client's tests:
// every request is recorded and answered as the test's script says (an answer, silence, or
// closing the connection), on the fake's own thread.
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/lib/sandbox.hpp"
#include "transport/client.hpp"
#include "transport/framed_stream.hpp"
#include "transport/messages.hpp"

namespace qorb::app::vpn::testing {

// The defaults are a bare success, answered at once.
struct Action {
    enum class Kind { Answer, Silence, Close } kind = Kind::Answer;
    transport::Response response = transport::Response::success();
    std::chrono::milliseconds delay{0};  // before the answer or the close

    static Action answer(transport::Response r, std::chrono::milliseconds delay = {}) {
        return {Kind::Answer, std::move(r), delay};
    }
    // Silence still records the request, then reads the next one; the delay is not used.
    static Action silence() { return {Kind::Silence, {}, {}}; }
    static Action close(std::chrono::milliseconds delay = {}) { return {Kind::Close, {}, delay}; }
};

// The default script: GetStatus gets a Disconnected status, everything else a bare success.
inline Action plain_answer(int, const transport::Command& command) {
    if (std::holds_alternative<transport::command::GetStatus>(command))
        return Action::answer(transport::Response::success(transport::data::Status{}));
    return Action::answer(transport::Response::success());
}

class FakeService {
  public:
    // (connection number from 0, request) -> what the fake does.
    using Script = std::function<Action(int, const transport::Command&)>;

    struct Request {
        int connection;
        std::string command;  // the variant's name
        transport::Command value;
    };

    // dir_ is declared before path_, so the directory exists when path_ is built from it. listen
    // runs before the thread starts, so the acceptor and its first accept are queued before run()
    // begins.
    explicit FakeService(Script script = plain_answer)
        : script_(std::move(script)), path_(dir_.path / "daemon.sock") {
        listen();
        thread_ = std::thread([this] { io_.run(); });
    }
    // The work guard is released and io_ stopped before the join, so run() returns and the thread
    // can be joined before the members it uses are destroyed.
    ~FakeService() {
        work_.reset();
        asio::post(io_, [this] { close_all(); });
        io_.stop();
        thread_.join();
    }

    const std::filesystem::path& socket() const { return path_; }

    void set_script(Script script) {
        std::lock_guard lock(mu_);
        script_ = std::move(script);
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return requests_;
    }
    std::vector<std::string> commands() const {
        std::vector<std::string> out;
        // requests() returns a copy taken under the lock, so this loop runs without holding mu_.
        for (auto& r : requests()) out.push_back(r.command);
        return out;
    }
    void clear() {
        std::lock_guard lock(mu_);
        requests_.clear();
    }
    int connections() const {
        std::lock_guard lock(mu_);
        return connections_;
    }
    // Answers written to a client so far.
    int answers() const {
        std::lock_guard lock(mu_);
        return answers_;
    }

    // Ends the service: the socket file goes, every connection is closed.
    void stop() {
        std::promise<void> done;
        // Capturing by reference works because stop blocks on the future until the posted lambda
        // has finished.
        asio::post(io_, [&] {
            close_all();
            done.set_value();
        });
        done.get_future().wait();
    }
    // Starts listening again on the same path.
    void restart() {
        std::promise<void> done;
        asio::post(io_, [&] {
            listen();
            done.set_value();
        });
        done.get_future().wait();
    }

  private:
    using Socket = asio::local::stream_protocol::socket;

    void listen() {
        // Binding fails if the socket file already exists, so any earlier file is removed first.
        std::filesystem::remove(path_);
        acceptor_.emplace(io_, asio::local::stream_protocol::endpoint(path_.native()));
        asio::co_spawn(io_, accept_loop(), asio::detached);
    }

    void close_all() {
        // Closing the acceptor makes the pending async_accept fail, and accept_loop then returns.
        if (acceptor_) acceptor_->close();
        acceptor_.reset();
        std::filesystem::remove(path_);
        // Only weak pointers are kept; each serve coroutine owns its stream, so ended connections
        // are skipped here.
        for (auto& weak : sockets_)
            if (auto s = weak.lock()) {
                asio::error_code ec;
                s->socket().close(ec);
            }
        sockets_.clear();
    }

    asio::awaitable<void> accept_loop() {
        auto& acceptor = *acceptor_;
        for (;;) {
            auto [ec, socket] =
                co_await acceptor.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
            // Any accept error, including the one caused by close_all, ends this loop; restart
            // spawns a new one.
            if (ec) co_return;
            int number;
            {
                std::lock_guard lock(mu_);
                number = connections_++;
            }
            auto stream = std::make_shared<transport::FramedStream>(std::move(socket));
            sockets_.push_back(stream);
            asio::co_spawn(io_, serve(stream, number), asio::detached);
        }
    }

    asio::awaitable<void> serve(std::shared_ptr<transport::FramedStream> stream, int number) {
        for (;;) {
            auto received = co_await stream->receive();
            // A receive error or the end of the stream ends this connection's serving.
            if (!received || !*received) co_return;
            auto& message = **received;
            auto* command = std::get_if<transport::Command>(&message.payload);
            // A message whose payload is not a Command ends the connection without an answer.
            if (!command) co_return;
            Action action;
            {
                std::lock_guard lock(mu_);
                requests_.push_back(
                    {number, std::string(transport::command_name(*command)), *command});
                // The script runs while mu_ is held, so set_script cannot race with it. A script
                // must not call the accessors that lock mu_, because std::mutex is not recursive.
                action = script_(number, *command);
            }
            if (action.kind == Action::Kind::Silence) continue;
            // The delay applies to both Answer and Close; as_tuple keeps a failed timer wait from
            // throwing.
            if (action.delay.count() > 0) {
                asio::steady_timer t(io_, action.delay);
                co_await t.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
            }
            if (action.kind == Action::Kind::Close) {
                asio::error_code ec;
                stream->socket().close(ec);
                co_return;
            }
            // The answer carries the request's id, so the client can match it to its call.
            transport::IpcMessage answer{message.id, action.response, transport::now_millis()};
            // A failed send ends serving, and that answer is not counted in answers_.
            if (!co_await stream->send(answer)) co_return;
            std::lock_guard lock(mu_);
            ++answers_;
        }
    }

    mutable std::mutex mu_;
    Script script_;
    std::vector<Request> requests_;
    int connections_ = 0;
    int answers_ = 0;
    testkit::TempDir dir_;
    std::filesystem::path path_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_{
        asio::make_work_guard(io_)};
    std::optional<asio::local::stream_protocol::acceptor> acceptor_;
    std::vector<std::weak_ptr<transport::FramedStream>> sockets_;
    std::thread thread_;
};

}  // namespace qorb::app::vpn::testing

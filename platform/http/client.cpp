/*
 * The calling side of the HTTP client. Client hands each request to its Engine and returns a
 * Transfer that shares the request's TransferState with the worker. The Transfer's awaitables wait
 * on that state's signals, then read under its mutex what the worker left there.
 */
#include "platform/http/client.hpp"

#include <strings.h>

#include "platform/http/engine.hpp"
#include "runtime/exit_owner.hpp"

namespace qorb::http {

// The lengths are compared first, so strncasecmp cannot match a mere prefix. The first matching
// header wins, and its value is returned as a copy.
std::optional<std::string> Head::header(std::string_view name) const {
    for (const auto& [key, value] : headers)
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0)
            return value;
    return std::nullopt;
}

asio::awaitable<std::expected<Head, Error>> Transfer::head() {
    co_await state_->head_known.async_wait(asio::use_awaitable);
    std::lock_guard lock(state_->mu);
    // The head is checked before the error, so a request that received its head and failed later
    // still resolves head() with that head.
    if (state_->head) co_return *state_->head;
    if (state_->error) co_return std::unexpected(*state_->error);
    co_return std::unexpected(Error{Error::Kind::Failed, "the response had no head"});
}

asio::awaitable<std::expected<Response, Error>> Transfer::finish() {
    co_await state_->ended.async_wait(asio::use_awaitable);
    std::lock_guard lock(state_->mu);
    if (state_->error) co_return std::unexpected(*state_->error);
    if (!state_->head)
        co_return std::unexpected(Error{Error::Kind::Failed, "the response had no head"});
    co_return Response{*state_->head, std::move(state_->body)};
}

void Transfer::cancel() {
    state_->cancel_requested = true;
    // The state reaches the engine only by locking it; if the engine is gone, the flag alone
    // remains. Waking the worker lets end_expired see the flag without waiting for a poll
    // time-out.
    if (auto engine = state_->engine.lock()) engine->wake();
}

void Transfer::hold_body() {
    // No wake is needed: on_body reads the flag with the next piece and pauses there.
    state_->body_held = true;
}

void Transfer::resume_body() {
    state_->body_held = false;
    // The wake lets the worker's next round run resume_released at once.
    if (auto engine = state_->engine.lock()) engine->wake();
}

std::expected<std::shared_ptr<Client>, std::string> Client::create(asio::execution_context& runtime,
                                                                   ClientOptions options) {
    auto engine = Engine::create(std::move(options));
    if (!engine) return std::unexpected(engine.error());
    auto client = std::make_shared<Client>(std::move(*engine));
    // From here the runtime's exit owner also holds the client and shuts it down before the
    // runtime ends.
    runtime::adopt_for_exit(runtime, client);
    return client;
}

Client::Client(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

Client::~Client() {
    shutdown();
}

void Client::stop() {
    engine_->stop();
}

bool Client::shutdown(std::chrono::steady_clock::time_point deadline) {
    return engine_->shutdown(deadline);
}

void Client::shutdown() {
    shutdown(std::chrono::steady_clock::now() + kShutdownBound);
}

// The new state gets the engine before submit, so cancel and resume_body can wake the worker from
// the moment the Transfer exists.
std::shared_ptr<Transfer> Client::start(Request request) {
    auto state = std::make_shared<TransferState>();
    state->engine = engine_;
    engine_->submit(std::move(request), state);
    return std::make_shared<Transfer>(std::move(state));
}

asio::awaitable<std::expected<Response, Error>> Client::fetch(Request request) {
    auto transfer = start(std::move(request));
    co_return co_await transfer->finish();
}

}  // namespace qorb::http

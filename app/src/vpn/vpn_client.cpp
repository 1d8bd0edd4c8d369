// g++ 12 destroys temporaries inside a co_await expression twice: arguments of awaited calls
// are named locals.
#include "app/src/vpn/vpn_client.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "app/src/vpn/status_view.hpp"
#include "runtime/runtime.hpp"
#include "transport/client.hpp"

namespace qorb::app::vpn {
namespace {

namespace channel_errc = asio::experimental::channel_errc;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// How one connection ended. The texts are the connection's failure as the link describes it;
// nobody logs or shows them, only a waiting command receives "Command failed: {}".
struct Ended {
    bool clean = false;
    std::string failure;
};

using Answer = std::expected<transport::Response, transport::TransportError>;

// A heartbeat, bounded by the heartbeat's limit. Nothing when the limit passed first; the
// connection may then be out of step (a late answer would pair with the next request), so the
// caller drops it.
asio::awaitable<std::optional<Answer>> heartbeat(transport::TransportClient& client, Millis limit) {
    using asio::experimental::awaitable_operators::operator||;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    transport::Command status = transport::command::GetStatus{};
    auto asking = client.send_request(std::move(status));
    auto deadline = timer.async_wait(asio::use_awaitable);
    auto outcome = co_await (std::move(asking) || std::move(deadline));
    if (outcome.index() == 1) co_return std::nullopt;
    co_return std::move(std::get<0>(outcome));
}

asio::awaitable<void> sleep_for(asio::steady_timer& timer, Millis limit) {
    timer.expires_after(limit);
    co_await timer.async_wait(kTuple);
}

// The heartbeat clock of one connection. Its timer is armed once per tick, never per command;
// a tick that falls due while the loop waits for the queue wakes it with an entry of its own,
// marked by an error code, rather than by cancelling the receive: cancelling a waiting receive
// leaves this Asio's channel refusing to buffer (try_send fails and senders wait for a receiver)
// until the next hand-over, so a queued command's time limit would not start. The timer's
// handler and the loop both run on the connection task's strand.
struct Ticker {
    Ticker(const asio::any_io_executor& strand, CommandQueue& queue)
        : timer(strand), queue(queue) {}
    asio::steady_timer timer;
    CommandQueue& queue;
    bool due = false;
    bool receiving = false;
};

void arm(const std::shared_ptr<Ticker>& ticker, SteadyTime at) {
    ticker->due = false;
    ticker->timer.expires_at(at);
    ticker->timer.async_wait([ticker](asio::error_code ec) {
        if (ec) return;
        ticker->due = true;
        if (ticker->receiving)
            ticker->queue.try_send(asio::error::operation_aborted,
                                   QueuedCommand{transport::command::GetStatus{}, ReplyHandle{}});
    });
}

// The next queued command, without suspending when one is waiting already; nothing when a
// tick woke the wait.
asio::awaitable<std::expected<QueuedCommand, asio::error_code>> next_command(CommandQueue& queue,
                                                                             Ticker& ticker) {
    std::optional<QueuedCommand> taken;
    asio::error_code taken_ec;
    queue.try_receive([&](asio::error_code ec, QueuedCommand item) {
        taken_ec = ec;
        taken.emplace(std::move(item));
    });
    if (taken_ec) co_return std::unexpected(taken_ec);
    if (taken) co_return std::move(*taken);
    ticker.receiving = true;
    auto [ec, item] = co_await queue.async_receive(kTuple);
    ticker.receiving = false;
    if (ec) co_return std::unexpected(ec);
    co_return std::move(item);
}

// Serves the queue on one connection until it fails or the queue closes. Runs on a strand.
asio::awaitable<Ended> serve(CommandQueue& queue, transport::TransportClient& client,
                             const LinkTimings& timings) {
    const auto executor = co_await asio::this_coro::executor;
    auto ticker = std::make_shared<Ticker>(executor, queue);
    struct StopTicker {
        Ticker& ticker;
        ~StopTicker() { ticker.timer.cancel(); }
    } stop_ticker{*ticker};
    const auto start = std::chrono::steady_clock::now();
    SteadyTime due = start;  // the first tick fires at once
    SteadyTime last_activity = start;
    arm(ticker, due);
    for (;;) {
        if (!ticker->due) {
            auto queued = co_await next_command(queue, *ticker);
            if (queued) {
                if (!queued->reply.take()) continue;  // its caller gave up: never send it
                last_activity = std::chrono::steady_clock::now();
                // No limit of its own: its caller's limit ends only the caller's wait.
                auto answer = co_await client.send_request(std::move(queued->command));
                if (answer) {
                    queued->reply.deliver(std::move(*answer));
                    continue;
                }
                auto failure = fmt::format("Command failed: {}", answer.error().message());
                queued->reply.deliver(std::unexpected(failure));
                co_return Ended{false, std::move(failure)};
            }
            if (queued.error() == channel_errc::channel_closed) co_return Ended{true, {}};
            continue;  // a tick woke the wait
        }
        const auto now = std::chrono::steady_clock::now();
        due = next_tick(due, now, timings.idle_period);
        arm(ticker, due);
        if (!heartbeat_due(last_activity, now, timings.idle_period)) continue;
        last_activity = now;
        auto answer = co_await heartbeat(client, timings.heartbeat_limit);
        if (!answer) co_return Ended{false, "Heartbeat timed out"};
        if (!*answer)
            co_return Ended{false, fmt::format("Heartbeat failed: {}", answer->error().message())};
    }
}

// One connection from the attempt to its end.
asio::awaitable<Ended> one_connection(CommandQueue& queue, ConnectionState& state,
                                      const std::filesystem::path& socket_path,
                                      const LinkTimings& timings) {
    auto client = co_await transport::TransportClient::connect(socket_path);
    if (!client)
        co_return Ended{false, fmt::format("Failed to connect: {}", client.error().message())};
    state.set_connected(true);
    // The first status waits for its answer however long; a connection whose first exchange
    // failed may be out of step and is never used on.
    transport::Command status = transport::command::GetStatus{};
    auto first = co_await client->send_request(std::move(status));
    if (!first)
        co_return Ended{false, fmt::format("Initial status failed: {}", first.error().message())};
    if (auto* data = first->data()) {
        if (auto* status = std::get_if<transport::data::Status>(data))
            state.emit(kStatusSyncEvent, status_sync_payload(status->status));
    }
    co_return co_await serve(queue, *client, timings);
}

asio::awaitable<void> run_connection_loop(std::shared_ptr<CommandQueue> queue,
                                          std::shared_ptr<ConnectionState> state,
                                          std::filesystem::path socket_path, LinkTimings timings) {
    // The task is the queue's only reader: once it ends (with the runtime), nothing queued is
    // ever sent. The commands still queued go with it, so their callers learn at once ("Response
    // channel closed"), and a closed queue answers later ones "Daemon connection lost". A closed
    // queue of this Asio keeps what it holds until it is destroyed, and the callers waiting on
    // it hold the client that holds the queue: at the runtime's end nothing else would free them.
    struct CloseOnExit {
        CommandQueue& queue;
        ~CloseOnExit() {
            while (queue.try_receive([](asio::error_code, QueuedCommand) {})) {
            }
            queue.close();
        }
    } close_on_exit{*queue};
    asio::steady_timer pause(co_await asio::this_coro::executor);
    ReconnectDelay delay;
    for (;;) {
        Ended ended = co_await one_connection(*queue, *state, socket_path, timings);
        if (ended.clean) {
            co_await sleep_for(pause, delay.after_clean_end());
            continue;
        }
        state->set_connected(false);
        co_await sleep_for(pause, delay.after_failure());
    }
}

}  // namespace

ConnectionState::ConnectionState(std::shared_ptr<EventSink> events, WallClock wall_clock)
    : events_(std::move(events)), wall_clock_(std::move(wall_clock)) {}

bool ConnectionState::daemon_connected() const {
    std::shared_lock lock(flag_lock_);
    return connected_;
}

void ConnectionState::store(bool connected) {
    {
        std::unique_lock lock(flag_lock_);
        connected_ = connected;
    }
    nlohmann::ordered_json payload = nlohmann::ordered_json::object();
    payload["connected"] = connected;
    payload["timestamp"] = rfc3339_utc(wall_clock_());
    emit(kConnectionEvent, payload);
}

void ConnectionState::set_connected(bool connected) {
    std::lock_guard order(order_);
    if (!announced_) {
        announced_ = true;
        store(false);
    }
    store(connected);
}

void ConnectionState::announce_disconnected() {
    std::lock_guard order(order_);
    if (announced_) return;
    announced_ = true;
    store(false);
}

void ConnectionState::emit(std::string_view event, const nlohmann::ordered_json& payload) {
    if (!events_) return;
    try {
        events_->emit(event, payload);
    } catch (const std::exception&) {
        // An event the window cannot take is lost; the link goes on.
    }
}

VpnClient::VpnClient(std::shared_ptr<CommandQueue> queue, std::shared_ptr<ConnectionState> state,
                     LinkTimings timings)
    : queue_(std::move(queue)),
      state_(std::move(state)),
      command_limit_(timings.command_limit),
      deadlines_(std::make_shared<Deadlines>(timings.command_limit)) {}

VpnClient::~VpnClient() {
    queue_->close();
}

asio::awaitable<Reply> VpnClient::send_command(transport::Command command) const {
    if (!state_->daemon_connected()) co_return std::unexpected(std::string("Daemon not connected"));
    auto slot = std::make_shared<ReplySlot>();
    QueuedCommand item{std::move(command), ReplyHandle(slot)};
    // Room in the queue takes the command at once; a full queue makes the caller wait its turn,
    // at most the command's own limit. The command may reach the queue, and even the wire, in
    // the moment that limit passes: the caller gives it up only if it is still unsent, and
    // otherwise waits for its answer as any caller does.
    if (!queue_->try_send(asio::error_code{}, std::move(item))) {
        using asio::experimental::awaitable_operators::operator||;
        asio::steady_timer room(co_await asio::this_coro::executor, command_limit_);
        auto queueing = queue_->async_send(asio::error_code{}, std::move(item), kTuple);
        auto deadline = room.async_wait(kTuple);
        auto outcome = co_await (std::move(queueing) || std::move(deadline));
        if (outcome.index() == 1) {
            if (slot->abandon()) co_return std::unexpected(std::string("Command timed out"));
        } else if (auto [queued] = std::get<0>(outcome); queued) {
            co_return std::unexpected(std::string("Daemon connection lost"));
        }
    }
    deadlines_->watch(slot, std::chrono::steady_clock::now());
    auto reply = co_await slot->wait();
    if (!reply) co_return std::unexpected(std::string("Command timed out"));
    co_return std::move(*reply);
}

VpnLink make_vpn_link(asio::any_io_executor executor, std::shared_ptr<EventSink> events,
                      LinkTimings timings) {
    auto queue = std::make_shared<CommandQueue>(executor, kQueueCapacity);
    auto state = std::make_shared<ConnectionState>(std::move(events));
    auto client = std::make_shared<VpnClient>(queue, state, timings);
    return {std::move(client), std::move(queue), std::move(state)};
}

void start_link_tasks(asio::any_io_executor executor, const VpnLink& link,
                      std::filesystem::path socket_path, LinkTimings timings) {
    auto announce = [](std::shared_ptr<ConnectionState> state) -> asio::awaitable<void> {
        state->announce_disconnected();
        co_return;
    };
    runtime::spawn_detached(executor, announce(link.state), "vpn start-up announcement");
    runtime::spawn_detached(executor, keep_deadlines(link.client->deadlines()),
                            "vpn command limits");
    // The connection task's strand keeps its heartbeat clock and its serving loop apart.
    runtime::spawn_detached(
        executor, run_connection_loop(link.queue, link.state, std::move(socket_path), timings),
        "vpn connection task");
}

namespace {
std::mutex g_client_mutex;
std::shared_ptr<VpnClient> g_client;
}  // namespace

std::shared_ptr<VpnClient> get_vpn_client() {
    std::lock_guard lock(g_client_mutex);
    return g_client;
}

bool publish_vpn_client(std::shared_ptr<VpnClient> client) {
    std::lock_guard lock(g_client_mutex);
    if (g_client) return false;
    g_client = std::move(client);
    return true;
}

void release_vpn_client() {
    std::shared_ptr<VpnClient> released;
    {
        std::lock_guard lock(g_client_mutex);
        released = std::move(g_client);
    }
    // The last client closes the queue, which takes the runtime's channel service: outside
    // the lock, and only while the runtime still exists.
}

}  // namespace qorb::app::vpn

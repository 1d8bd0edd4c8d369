// Accept loop and per-client tasks. Within one client, requests are strictly sequential: the
// next frame is read only after the previous answer is written, so the answer order is the
// request order. Clients are independent tasks; a slow or hostile one holds only itself and
// one of a bounded number of slots, that only until it has been idle for the idle time, has
// left an answer untaken for the answer time, or a newcomer needs the slot and its peer ranks
// highest of those that can give one (client_table.hpp). A lane is shared by many clients: one that
// sends faster than it is answered gives the lane back before each request it had sent already,
// waiting for its request like any other, and so displaceable meanwhile.
//
// What a client causes in the log (its connection, its end, its bad frames, its answers that
// could not be written or were not taken) goes through its peer's lines, limited service-wide.
#include "transport/server.hpp"

#include <fmt/format.h>
#include <sys/resource.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cerrno>

#include "common/debug_text.hpp"
#include "common/descriptors.hpp"
#include "common/log.hpp"
#include "runtime/lanes.hpp"
#include "runtime/runtime.hpp"
#include "transport/client.hpp"
#include "transport/client_table.hpp"
#include "transport/framed_stream.hpp"

namespace qorb::transport {

namespace {

constexpr std::string_view kTarget = "qorb_transport::server";
constexpr std::string_view kPlatformTarget = "qorb_transport::platform::unix_impl";

using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using asio::experimental::awaitable_operators::operator||;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

using Clock = std::chrono::steady_clock;

// Clients that come and go while the table is full do not end a run of displacements; this
// long without one does.
constexpr auto kDisplacementQuiet = std::chrono::minutes(1);

// Failures that say "not now" rather than "never": the listening socket is fine, the process
// or the system is short of something that clients hold and will give back.
bool temporary_accept_failure(const asio::error_code& ec) {
    if (ec.category() != asio::error::get_system_category()) return false;
    switch (ec.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
        case ECONNABORTED:
            return true;
        default:
            return false;
    }
}

// Room for the descriptors of `max_clients` clients, those being closed after a displacement
// among them, where the hard limit allows it: a service started with a small soft limit
// would otherwise refuse clients long before its table is full.
void allow_descriptors_for(std::size_t max_clients) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = 2 * static_cast<rlim_t>(max_clients) + 64;
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min(wanted, limit.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Stopped from outside: the owner's shutdown, or a branch that ended beside this one.
asio::awaitable<bool> cancelled() {
    auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

// The client's requests, one at a time. A read or write cut short because the client was
// closed from outside (idle, displaced) is no decode or send error and is not logged as one.
asio::awaitable<void> serve(FramedStream& stream, ClientSlot& slot, const CommandHandler& handler,
                            const log::PeerLines& lines) {
    const auto lane = co_await asio::this_coro::executor;
    // A client is displaceable once its lane has looked at its socket and found no request.
    stream.on_wait([&slot] { slot.waits_for_request(); });
    for (;;) {
        auto received = co_await stream.receive();
        if (!received) {
            if (!co_await cancelled() && lines.admit(log::Level::Error, kTarget, Clock::now()))
                log::error(kTarget, "Decode error: {}", received.error().message());
            co_return;
        }
        if (!received->has_value()) co_return;
        // The request was there at once: sent before the last answer was taken. For a client
        // that keeps sending so, its frames and the room for its answers are always there,
        // and the other clients of this lane would wait for it to stop. It steps back while it
        // waits for its request, as any client between two requests: a newcomer can take its
        // slot meanwhile, the request read is then not served.
        if (stream.received_at_once()) co_await asio::post(lane, asio::use_awaitable);
        if (!slot.start_handling()) co_return;
        IpcMessage request = std::move(**received);
        Response answer;
        if (auto* command = std::get_if<Command>(&request.payload)) {
            Command cmd = std::move(*command);
            answer = co_await handler(std::move(cmd));
        } else {
            answer = Response::error("Only Command messages are accepted");
        }
        IpcMessage reply{request.id, std::move(answer), now_millis()};
        slot.start_answering(Clock::now());
        auto sent = co_await stream.send(reply);
        if (!sent) {
            if (!co_await cancelled() && lines.admit(log::Level::Error, kTarget, Clock::now()))
                log::error(kTarget, "Failed to send response: {}", sent.error().message());
            co_return;
        }
        if (!slot.answered(Clock::now())) co_return;
    }
}

// Why watch_idle() ended the client.
enum class Closed { Displaced, Idle, AnswerNotTaken, Stopped };

// Ends when the client has gone `idle_timeout` without completing a frame while it was its
// turn to send a request, or `answer_timeout` without taking the answer it is being written,
// or when it has been displaced; serve() beside it is then cancelled. Frames only move the
// slot's time stamp: the timer is armed again when it fires early, about once per answer
// time, not once per frame.
asio::awaitable<Closed> watch_idle(ClientSlot& slot, asio::steady_timer& timer,
                                   const ServerLimits& limits) {
    for (;;) {
        const auto phase = slot.phase();
        if (phase == ClientSlot::Phase::Displaced) co_return Closed::Displaced;
        const auto now = Clock::now();
        auto deadline = slot.last_frame() + limits.idle_timeout;
        // Time in the handler is the service's, not the client's.
        if (phase == ClientSlot::Phase::Handling) deadline = now + limits.idle_timeout;
        if (phase == ClientSlot::Phase::Answering)
            deadline = slot.last_frame() + limits.answer_timeout;
        if (deadline <= now)
            co_return phase == ClientSlot::Phase::Answering ? Closed::AnswerNotTaken : Closed::Idle;
        // An answer can start to wait at any moment.
        timer.expires_at(std::min(deadline, now + limits.answer_timeout));
        co_await timer.async_wait(use_tuple);
        if (co_await cancelled()) co_return Closed::Stopped;
    }
}

asio::awaitable<void> handle_client(Socket socket, std::shared_ptr<const CommandHandler> handler,
                                    std::shared_ptr<ClientTable> table,
                                    std::shared_ptr<ClientSlot> slot, log::PeerLines lines,
                                    ServerLimits limits) {
    auto strand = co_await asio::this_coro::executor;
    // However this frame ends, also destroyed unfinished when the runtime ends, the slot is
    // left: the table is shared by every client, and must keep nothing of this one (its wake
    // holds this lane's timer) past its end.
    struct Leave {
        ClientTable& table;
        const std::shared_ptr<ClientSlot>& slot;
        ~Leave() { table.leave(slot); }
    } leave{*table, slot};
    auto timer = std::make_shared<asio::steady_timer>(strand);
    // A displacement comes from the accept loop's thread; the timer is touched only here.
    auto wake = [strand, timer] { asio::post(strand, [timer] { timer->cancel(); }); };
    // The connection closes when this frame ends, after the last line is logged.
    FramedStream stream(std::move(socket));
    if (slot->on_displaced(std::move(wake))) {
        auto ended =
            co_await (serve(stream, *slot, *handler, lines) || watch_idle(*slot, *timer, limits));
        if (ended.index() == 1 && std::get<1>(ended) == Closed::AnswerNotTaken &&
            lines.admit(log::Level::Debug, kTarget, Clock::now()))
            log::debug(kTarget, "Closing a client that did not take its answer within {} ms",
                       limits.answer_timeout.count());
    }
    if (lines.admit(log::Level::Debug, kTarget, Clock::now()))
        log::debug(kTarget, "Client disconnected");
    lines.client_ended(kTarget);
}

}  // namespace

IpcServer::IpcServer(Acceptor acceptor) : acceptor_(std::move(acceptor)) {}

std::expected<IpcServer, TransportError> IpcServer::bind(asio::any_io_executor executor,
                                                         const std::filesystem::path& path) {
    auto endpoint = unix_endpoint(path);
    if (!endpoint) return std::unexpected(TransportError::io(endpoint.error().message()));
    Acceptor acceptor(executor);
    asio::error_code ec;
    acceptor.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor.bind(*endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(TransportError::io(ec.message()));
    log::event(log::Level::Info, kTarget, "IPC server bound successfully",
               {{"path", common::debug_quoted(path.string()), false}});
    return IpcServer(std::move(acceptor));
}

asio::awaitable<std::expected<void, TransportError>> IpcServer::run(CommandHandler handler,
                                                                    ServerLimits limits) {
    auto shared = std::make_shared<const CommandHandler>(std::move(handler));
    ClientHandlerMaker make_handler = [shared](const ClientPeer&) { return *shared; };
    co_return co_await run(std::move(make_handler), limits);
}

asio::awaitable<std::expected<void, TransportError>> IpcServer::run(ClientHandlerMaker make_handler,
                                                                    ServerLimits limits) {
    auto ended = co_await accept_clients(std::move(make_handler), limits);
    asio::error_code ignored;
    acceptor_.close(ignored);
    co_return ended;
}

asio::awaitable<std::expected<void, TransportError>> IpcServer::accept_clients(
    ClientHandlerMaker make_handler, ServerLimits limits) {
    log::info(kTarget, "IPC server starting");
    auto executor = acceptor_.get_executor();
    auto& context = asio::query(executor, asio::execution::context);
    auto table = std::make_shared<ClientTable>(limits.max_clients);
    table_ = table;
    allow_descriptors_for(limits.max_clients);
    // Shared by every client, so that a client that comes anew starts with what its peer has
    // left.
    auto peer_lines =
        std::make_shared<log::PeerLogLimits>(log::PeerLogLimits::MAX_PEERS, limits.peer_line_burst);
    // Stopped by the owner (the daemon's shutdown) is not an accept failure, and no reason to
    // log one.
    auto stopped = [](asio::cancellation_state cs) {
        return cs.cancelled() != asio::cancellation_type::none;
    };
    auto pause = [&]() -> asio::awaitable<bool> {
        asio::steady_timer timer(executor, limits.accept_pause);
        auto [error] = co_await timer.async_wait(use_tuple);
        co_return !error && !stopped(co_await asio::this_coro::cancellation_state);
    };
    bool failing = false;
    DisplacementRun displacing(kDisplacementQuiet);
    for (;;) {
        // Each client lives on a lane, where the runtime has lanes: its exchanges stay on the
        // one thread that polls it.
        auto lane = runtime::next_lane(context).value_or(executor);
        auto [ec, socket] = co_await acceptor_.async_accept(lane, use_tuple);
        if (ec) {
            if (stopped(co_await asio::this_coro::cancellation_state))
                co_return std::unexpected(TransportError::io(ec.message()));
            if (!temporary_accept_failure(ec)) {
                log::error(kTarget, "Accept error: {}", ec.message());
                co_return std::unexpected(TransportError::io(ec.message()));
            }
            // Once per run of failures: the log ring must not fill with one line.
            if (!failing) log::error(kTarget, "Accept error: {}", ec.message());
            failing = true;
            if (!co_await pause()) co_return std::unexpected(TransportError::io(ec.message()));
            continue;
        }
        failing = false;
        auto cred = common::read_peer_credentials(socket.native_handle());
        if (!cred) {
            log::error(kTarget, "Rejected unauthorized client: {}", cred.error());
            continue;  // dropping the socket closes it
        }
        const PeerId id{cred->uid, cred->pid};
        ClientPeer peer{*cred, log::PeerLines(peer_lines, id)};
        if (peer.lines.admit(log::Level::Info, kPlatformTarget, Clock::now()))
            log::info(kPlatformTarget, "IPC client connected: pid={}, uid={}, gid={}", cred->pid,
                      cred->uid, cred->gid);
        if (peer.lines.admit(log::Level::Debug, kTarget, Clock::now()))
            log::debug(kTarget, "Client connected: pid={}, uid={}, gid={}", cred->pid, cred->uid,
                       cred->gid);
        peer.lines.client_began();
        // Placed at once, or closed at once (client_table.hpp): accepting waits on no one.
        auto admitted = table->admit(id, Clock::now());
        // Once per run of displacements and refusals: the log ring must not fill with one line.
        if ((!admitted || admitted->displaced_another) && displacing.displaced(Clock::now()))
            log::warn(kTarget,
                      "Client limit of {} reached: closing clients of the peers that hold the "
                      "most",
                      limits.max_clients);
        if (!admitted) {
            if (peer.lines.admit(log::Level::Info, kTarget, Clock::now()))
                log::info(kTarget,
                          "Refusing a new client of pid={}, uid={}: no client slot is "
                          "left for its peer",
                          cred->pid, cred->uid);
            peer.lines.client_ended(kTarget);
            continue;  // dropping the socket closes it
        }
        auto handler = std::make_shared<const CommandHandler>(make_handler(peer));
        auto task = handle_client(std::move(socket), std::move(handler), table,
                                  std::move(admitted->slot), std::move(peer.lines), limits);
        runtime::spawn_detached(std::move(lane), std::move(task), "IPC client");
    }
}

asio::awaitable<void> IpcServer::wait_for_answers(std::chrono::milliseconds limit) {
    constexpr auto kLook = std::chrono::milliseconds(5);
    // A deadline, not a count of looks: on a starved machine each look takes far longer than
    // its 5 ms, and the limit must still hold.
    const auto deadline = Clock::now() + limit;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        if (!table_ || table_->in_exchange() == 0) co_return;
        const auto now = Clock::now();
        if (now >= deadline) co_return;
        const auto next = now + kLook;
        timer.expires_at(next < deadline ? next : deadline);
        co_await timer.async_wait(use_tuple);
    }
}

}  // namespace qorb::transport

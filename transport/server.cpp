// Accept loop and per-client tasks. Within one client, requests are strictly sequential: the
// next frame is read only after the previous answer is written, so the answer order is the
// request order. Clients are independent tasks; a slow or hostile one holds only itself, one
// of a bounded number of slots, and that only until it has been idle for the idle time.
#include "transport/server.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cerrno>

#include "common/debug_text.hpp"
#include "common/descriptors.hpp"
#include "common/log.hpp"
#include "runtime/runtime.hpp"
#include "transport/client.hpp"
#include "transport/framed_stream.hpp"

namespace qorb::transport {

namespace {

constexpr std::string_view kTarget = "qorb_transport::server";
constexpr std::string_view kPlatformTarget = "qorb_transport::platform::unix_impl";

using Socket = asio::local::stream_protocol::socket;
using Acceptor = asio::local::stream_protocol::acceptor;
using asio::experimental::awaitable_operators::operator||;
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);

// Client slots: taking one is a send into a channel of max_clients places, which waits while
// all are taken; giving one back is a receive. Thread-safe, as client tasks end on any thread.
using Slots = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

struct SlotRelease {
    std::shared_ptr<Slots> slots;
    explicit SlotRelease(std::shared_ptr<Slots> s) : slots(std::move(s)) {}
    SlotRelease(SlotRelease&& other) noexcept = default;
    SlotRelease(const SlotRelease&) = delete;
    SlotRelease& operator=(const SlotRelease&) = delete;
    ~SlotRelease() {
        if (slots) slots->try_receive([](asio::error_code, int) {});
    }
};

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

// `operation`'s result, or nothing when `limit` passes first (the operation is then
// cancelled and finished before this returns).
template <class T>
asio::awaitable<std::optional<T>> within(asio::awaitable<T> operation,
                                         std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto expiry = timer.async_wait(asio::use_awaitable);
    auto first = co_await (std::move(operation) || std::move(expiry));
    if (first.index() != 0) co_return std::nullopt;
    co_return std::move(std::get<0>(first));
}

asio::awaitable<void> serve_in_slot(Socket socket, std::shared_ptr<const CommandHandler> handler,
                                    std::chrono::milliseconds idle_timeout,
                                    [[maybe_unused]] SlotRelease slot) {
    co_await handle_client(std::move(socket), std::move(handler), idle_timeout);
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
    log::info(kTarget, "IPC server starting");
    auto shared = std::make_shared<const CommandHandler>(std::move(handler));
    auto executor = acceptor_.get_executor();
    auto slots = std::make_shared<Slots>(executor, std::max<std::size_t>(limits.max_clients, 1));
    // Stopped by the owner (the daemon's shutdown) is not an accept failure, and no reason to
    // log one.
    auto stopped = [](asio::cancellation_state cs) {
        return cs.cancelled() != asio::cancellation_type::none;
    };
    bool failing = false;
    for (;;) {
        auto [slot_error] = co_await slots->async_send(asio::error_code{}, 0, use_tuple);
        if (slot_error) co_return std::unexpected(TransportError::io(slot_error.message()));
        SlotRelease slot{slots};

        auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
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
            asio::steady_timer pause(executor, limits.accept_pause);
            auto [pause_error] = co_await pause.async_wait(use_tuple);
            if (pause_error || stopped(co_await asio::this_coro::cancellation_state))
                co_return std::unexpected(TransportError::io(ec.message()));
            continue;
        }
        failing = false;
        auto cred = common::read_peer_credentials(socket.native_handle());
        if (!cred) {
            log::error(kTarget, "Rejected unauthorized client: {}", cred.error());
            continue;  // dropping the socket closes it
        }
        log::info(kPlatformTarget, "IPC client connected: pid={}, uid={}, gid={}", cred->pid,
                  cred->uid, cred->gid);
        log::debug(kTarget, "Client connected: pid={}, uid={}, gid={}", cred->pid, cred->uid,
                   cred->gid);
        auto task = serve_in_slot(std::move(socket), shared, limits.idle_timeout,
                                  SlotRelease{std::exchange(slot.slots, nullptr)});
        runtime::spawn_detached(executor, std::move(task), "IPC client");
    }
}

asio::awaitable<void> handle_client(Socket socket, std::shared_ptr<const CommandHandler> handler,
                                    std::chrono::milliseconds idle_timeout) {
    FramedStream stream(std::move(socket));
    for (;;) {
        auto receiving = stream.receive();
        auto next = co_await within(std::move(receiving), idle_timeout);
        if (!next) break;  // idle too long
        auto& received = *next;
        if (!received) {
            log::error(kTarget, "Decode error: {}", received.error().message());
            break;
        }
        if (!received->has_value()) break;
        IpcMessage request = std::move(**received);
        Response answer;
        if (auto* command = std::get_if<Command>(&request.payload)) {
            Command cmd = std::move(*command);
            answer = co_await (*handler)(std::move(cmd));
        } else {
            answer = Response::error("Only Command messages are accepted");
        }
        IpcMessage reply{request.id, std::move(answer), now_millis()};
        auto sending = stream.send(reply);
        auto written = co_await within(std::move(sending), idle_timeout);
        if (!written) break;  // the client takes no answers
        auto& sent = *written;
        if (!sent) {
            log::error(kTarget, "Failed to send response: {}", sent.error().message());
            break;
        }
    }
    log::debug(kTarget, "Client disconnected");
}

}  // namespace qorb::transport

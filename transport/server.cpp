// Accept loop and per-client tasks. Within one client, requests are strictly sequential: the
// next frame is read only after the previous answer is written, so the answer order is the
// request order. Clients are independent tasks; a slow or hostile one holds only itself.
#include "transport/server.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>

#include "common/debug_text.hpp"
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

asio::awaitable<std::expected<void, TransportError>> IpcServer::run(CommandHandler handler) {
    log::info(kTarget, "IPC server starting");
    auto shared = std::make_shared<const CommandHandler>(std::move(handler));
    for (;;) {
        auto [ec, socket] =
            co_await acceptor_.async_accept(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) {
            // Being stopped by the owner (the daemon's shutdown) is not an accept failure.
            auto cs = co_await asio::this_coro::cancellation_state;
            if (cs.cancelled() != asio::cancellation_type::none)
                co_return std::unexpected(TransportError::io(ec.message()));
            log::error(kTarget, "Accept error: {}", ec.message());
            co_return std::unexpected(TransportError::io(ec.message()));
        }
        auto cred = read_peer_credentials(socket.native_handle());
        if (!cred) {
            log::error(kTarget, "Rejected unauthorized client: {}", cred.error());
            continue;  // dropping the socket closes it
        }
        log::info(kPlatformTarget, "IPC client connected: pid={}, uid={}, gid={}", cred->pid,
                  cred->uid, cred->gid);
        log::debug(kTarget, "Client connected: pid={}, uid={}, gid={}", cred->pid, cred->uid,
                   cred->gid);
        auto task = handle_client(std::move(socket), shared);
        runtime::spawn_detached(acceptor_.get_executor(), std::move(task), "IPC client");
    }
}

asio::awaitable<void> handle_client(Socket socket, std::shared_ptr<const CommandHandler> handler) {
    FramedStream stream(std::move(socket));
    for (;;) {
        auto received = co_await stream.receive();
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
        auto sent = co_await stream.send(reply);
        if (!sent) {
            log::error(kTarget, "Failed to send response: {}", sent.error().message());
            break;
        }
    }
    log::debug(kTarget, "Client disconnected");
}

}  // namespace qorb::transport

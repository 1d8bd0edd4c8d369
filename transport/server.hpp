#pragma once
// The service's end of the IPC socket: a listening Unix stream socket, an accept loop and one
// task per client, on a lane of the runtime that runs the acceptor (runtime/lanes.hpp), or on
// the acceptor's own executor where no runtime runs it. Every decodable command frame gets
// exactly one answer frame carrying the request's id; a frame that cannot be read ends that
// client's connection without an answer.
//
// The command handler is a callback so that this library knows nothing of the service.
#include <asio.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/descriptors.hpp"
#include "common/peer_log_limits.hpp"
#include "transport/errors.hpp"
#include "transport/messages.hpp"

namespace qorb::transport {

class ClientTable;

// Turns one command into its answer; may run on several client tasks at once. It runs on its
// client's task, so on a lane: one thread shared with other clients. Work that blocks or that
// outlives the request belongs on an executor of the caller's.
using CommandHandler = std::function<asio::awaitable<Response>(Command)>;

// A client as the server took it on: its peer's credentials, from the kernel, and the lines
// about that peer, limited service-wide (common/peer_log_limits.hpp): whatever the caller logs
// about what a client causes goes through them.
struct ClientPeer {
    common::PeerCredentials credentials;
    log::PeerLines lines;
};

// Makes the handler of one client, once for each client taken on: what the caller keeps per
// client lives in the handler it returns, and goes with the client. It runs inside run(), on
// the accept loop.
using ClientHandlerMaker = std::function<CommandHandler(const ClientPeer&)>;

// What one server lets its clients hold. Any local user who can reach the socket can open
// connections, so neither their number nor their idle time is left to the clients.
struct ServerLimits {
    // Clients served at once. The last few are kept for peers other than the one that holds
    // the most; when all are taken, a new client takes a slot of the peer ranked highest that
    // has one to give, or is closed at once (client_table.hpp). The server raises its
    // descriptor limit to hold them.
    std::size_t max_clients = 256;
    // A client that sends no request for this long is closed. The application talks at least
    // every few seconds, so this only ends abandoned connections.
    std::chrono::milliseconds idle_timeout = std::chrono::minutes(2);
    // A client whose answer is not written whole within this (its socket stays full: it does
    // not read) is closed, with a line that says so, and at a full table it can be displaced
    // before. The application
    // reads its answers at once; a client that does not would hold its slot and its socket's
    // buffers for the idle time.
    std::chrono::milliseconds answer_timeout = std::chrono::seconds(2);
    // Lines about one peer's clients let through at once (connections, ends, bad frames),
    // before its steady rate (common/peer_log_limits.hpp).
    std::uint32_t peer_line_burst = log::PeerLogLimits::BURST;
    // How long accepting rests after a temporary failure (no descriptors, no memory) before it
    // tries again.
    std::chrono::milliseconds accept_pause = std::chrono::milliseconds(100);
};

class IpcServer {
  public:
    // Creates the listening socket at `path`. Does not remove an existing file and does not
    // touch the file's group or mode: both are the caller's business.
    static std::expected<IpcServer, TransportError> bind(asio::any_io_executor executor,
                                                         const std::filesystem::path& path);

    // Accepts clients until accepting fails for good; returns only then, with the Io kind,
    // or when its owner stops it. Temporary failures (descriptors or memory running out, a
    // connection aborted before it was taken) pause accepting for a moment instead: the
    // clients that hold the resources go away, and the service must still be there for the
    // next one. However it returns, it closes the listening socket: a client that connects
    // afterwards is refused at once instead of waiting in the backlog until the process ends.
    // The clients taken before go on being served.
    asio::awaitable<std::expected<void, TransportError>> run(CommandHandler handler,
                                                             ServerLimits limits = {});
    // The same, with a handler of its own for each client.
    asio::awaitable<std::expected<void, TransportError>> run(ClientHandlerMaker make_handler,
                                                             ServerLimits limits = {});

    // After run() has ended: waits until no client is inside the handler or writing its
    // answer, or until `limit` has passed, so that what the service has taken on is answered
    // before it ends (Shutdown's own answer among it).
    asio::awaitable<void> wait_for_answers(std::chrono::milliseconds limit);

  private:
    explicit IpcServer(asio::local::stream_protocol::acceptor acceptor);
    asio::awaitable<std::expected<void, TransportError>> accept_clients(
        ClientHandlerMaker make_handler, ServerLimits limits);
    asio::local::stream_protocol::acceptor acceptor_;
    std::shared_ptr<ClientTable> table_;  // made by run()
};

}  // namespace qorb::transport

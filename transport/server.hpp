#pragma once
// The service's end of the IPC socket: a listening Unix stream socket, an accept loop and one
// task per client. Every decodable command frame gets exactly one answer frame carrying the
// request's id; a frame that cannot be read ends that client's connection without an answer.
//
// The command handler is a callback so that this library knows nothing of the service.
#include <asio.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "transport/errors.hpp"
#include "transport/messages.hpp"

namespace qorb::transport {

// Turns one command into its answer; may run on several client tasks at once.
using CommandHandler = std::function<asio::awaitable<Response>(Command)>;

// What the server learns about a client when it connects; used only for the log.
struct PeerCredentials {
    std::uint32_t pid = 0;  // 0 when the system does not report it
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;  // first group of the peer, 0 when it has none
};

// Reads the peer's credentials from a connected Unix socket (per-platform file).
std::expected<PeerCredentials, std::string> read_peer_credentials(int fd);

class IpcServer {
  public:
    // Creates the listening socket at `path`. Does not remove an existing file and does not
    // touch the file's group or mode: both are the caller's business.
    static std::expected<IpcServer, TransportError> bind(asio::any_io_executor executor,
                                                         const std::filesystem::path& path);

    // Accepts clients until accepting fails; returns only then, with the Io kind.
    asio::awaitable<std::expected<void, TransportError>> run(CommandHandler handler);

  private:
    explicit IpcServer(asio::local::stream_protocol::acceptor acceptor);
    asio::local::stream_protocol::acceptor acceptor_;
};

// Serves one client until it goes away or its connection fails; never fails itself.
asio::awaitable<void> handle_client(asio::local::stream_protocol::socket socket,
                                    std::shared_ptr<const CommandHandler> handler);

}  // namespace qorb::transport

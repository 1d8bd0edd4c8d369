#pragma once
// A connected Unix stream socket that carries frames (frame.hpp) and nothing else.
//
// receive() yields the next message, std::nullopt once the stream has ended, or an error.
// After the first error every later receive() yields std::nullopt: the connection is out of
// step and both ends abandon it.
#include <asio.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <vector>

#include "transport/byte_buffer.hpp"
#include "transport/errors.hpp"
#include "transport/messages.hpp"

namespace qorb::transport {

inline constexpr std::size_t kStreamBufferSize = 8192;

class FramedStream {
  public:
    using Socket = asio::local::stream_protocol::socket;

    explicit FramedStream(Socket socket);

    // Encodes one frame and writes all of it.
    asio::awaitable<std::expected<void, TransportError>> send(const IpcMessage& message);
    asio::awaitable<std::expected<std::optional<IpcMessage>, TransportError>> receive();

    // Whether the last receive() found its frame without waiting for the socket: the peer sent
    // it before it had taken the previous answer.
    bool received_at_once() const { return received_at_once_; }

    // Called each time receive() finds no whole frame and waits for the socket.
    void on_wait(std::function<void()> hook) { on_wait_ = std::move(hook); }

    Socket& socket() { return socket_; }

  private:
    Socket socket_;
    ByteBuffer read_buffer_;
    std::vector<std::uint8_t> write_buffer_;
    std::function<void()> on_wait_;
    bool at_eof_ = false;
    bool finished_ = false;
    bool received_at_once_ = false;
};

}  // namespace qorb::transport

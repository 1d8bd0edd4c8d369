#pragma once
// The application's end of the IPC socket: one connection, one exchange at a time. It keeps
// no table of outstanding requests: the first frame after a request is its answer. After any
// error the connection may be out of step, so the owner drops the client and connects anew.
#include <array>
#include <asio.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "transport/errors.hpp"
#include "transport/messages.hpp"

namespace qorb::transport {

class FramedStream;

inline constexpr std::chrono::seconds kConnectTimeout{5};

// The socket address of a path, or "File name too long" when it does not fit one.
std::expected<asio::local::stream_protocol::endpoint, std::error_code> unix_endpoint(
    const std::filesystem::path& path);

// 16 random bytes with the UUID version 4 marks.
RequestId new_request_id();

// Wall clock in milliseconds since the Unix epoch, 0 before it.
std::uint64_t now_millis();

// What the system said of a failed connect, in its own words (client_linux.cpp,
// client_macos.cpp).
std::string connect_failure_text(const std::error_code& ec);

class TransportClient {
  public:
    // Connects on the calling coroutine's executor within kConnectTimeout.
    static asio::awaitable<std::expected<TransportClient, TransportError>> connect(
        std::filesystem::path path);

    // One frame out, one frame back. Never call twice at once on the same client.
    asio::awaitable<std::expected<Response, TransportError>> send_request(Command command);

    TransportClient(TransportClient&&) noexcept;
    TransportClient& operator=(TransportClient&&) noexcept;
    ~TransportClient();

  private:
    explicit TransportClient(std::unique_ptr<FramedStream> stream);
    std::unique_ptr<FramedStream> stream_;
};

}  // namespace qorb::transport

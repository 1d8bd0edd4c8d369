#include "transport/framed_stream.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <tuple>

#include "transport/frame.hpp"

namespace qorb::transport {
namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

FramedStream::FramedStream(Socket socket)
    : socket_(std::move(socket)), read_buffer_(kStreamBufferSize) {
    write_buffer_.reserve(kStreamBufferSize);
    // Reads and writes are tried at once and waited for only when the socket is not ready: an
    // asynchronous operation that completes at once still hands its completion to the
    // runtime's queue, and so, on a pool of threads, the rest of the exchange to another
    // thread, which costs a round trip several times over.
    asio::error_code ignored;
    socket_.non_blocking(true, ignored);
}

asio::awaitable<std::expected<void, TransportError>> FramedStream::send(const IpcMessage& message) {
    write_buffer_.clear();
    encode_frame(message, write_buffer_);
    asio::error_code ec;
    std::size_t written = socket_.write_some(asio::buffer(write_buffer_), ec);
    if (ec == asio::error::would_block) ec.clear();
    if (!ec && written < write_buffer_.size()) {
        auto rest = asio::buffer(write_buffer_) + written;
        std::tie(ec, std::ignore) = co_await asio::async_write(socket_, rest, use_tuple);
    }
    write_buffer_.clear();
    if (ec) co_return std::unexpected(TransportError::io(ec.message()));
    co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<std::optional<IpcMessage>, TransportError>> FramedStream::receive() {
    using Result = std::expected<std::optional<IpcMessage>, TransportError>;
    received_at_once_ = true;
    for (;;) {
        if (finished_) co_return Result{std::nullopt};
        auto frame = decode_frame(read_buffer_);
        if (!frame) {
            finished_ = true;
            co_return std::unexpected(std::move(frame.error()));
        }
        if (*frame) co_return std::move(frame);
        if (at_eof_) {
            finished_ = true;
            if (read_buffer_.empty()) co_return Result{std::nullopt};
            co_return std::unexpected(TransportError::io("bytes remaining on stream"));
        }
        auto room = read_room(read_buffer_);
        asio::error_code ec;
        read_buffer_.commit(socket_.read_some(asio::buffer(room.data(), room.size()), ec));
        if (ec == asio::error::would_block) {
            // Not async_wait: bytes that arrive between the try above and the wait's start
            // would not wake it. The read tries once more where that cannot happen.
            received_at_once_ = false;
            if (on_wait_) on_wait_();
            std::size_t n = 0;
            std::tie(ec, n) =
                co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
            read_buffer_.commit(n);
        }
        if (ec == asio::error::eof) {
            at_eof_ = true;
        } else if (ec) {
            finished_ = true;
            co_return std::unexpected(TransportError::io(ec.message()));
        }
    }
}

}  // namespace qorb::transport

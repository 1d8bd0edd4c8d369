#include "transport/framed_stream.hpp"

#include <asio/experimental/as_tuple.hpp>

#include "transport/frame.hpp"

namespace qorb::transport {
namespace {
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
}  // namespace

FramedStream::FramedStream(Socket socket)
    : socket_(std::move(socket)), read_buffer_(kStreamBufferSize) {
    write_buffer_.reserve(kStreamBufferSize);
}

asio::awaitable<std::expected<void, TransportError>> FramedStream::send(const IpcMessage& message) {
    write_buffer_.clear();
    encode_frame(message, write_buffer_);
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(write_buffer_), use_tuple);
    write_buffer_.clear();
    if (ec) co_return std::unexpected(TransportError::io(ec.message()));
    co_return std::expected<void, TransportError>{};
}

asio::awaitable<std::expected<std::optional<IpcMessage>, TransportError>> FramedStream::receive() {
    using Result = std::expected<std::optional<IpcMessage>, TransportError>;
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
        auto room = read_buffer_.prepare(1);
        auto [ec, n] =
            co_await socket_.async_read_some(asio::buffer(room.data(), room.size()), use_tuple);
        read_buffer_.commit(n);
        if (ec == asio::error::eof) {
            at_eof_ = true;
        } else if (ec) {
            finished_ = true;
            co_return std::unexpected(TransportError::io(ec.message()));
        }
    }
}

}  // namespace qorb::transport

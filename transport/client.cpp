// One connection to the service, one exchange at a time.
#include "transport/client.hpp"

#include <sodium.h>
#include <sys/un.h>

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "transport/framed_stream.hpp"

namespace qorb::transport {

namespace {

using Socket = asio::local::stream_protocol::socket;
using asio::experimental::awaitable_operators::operator||;

asio::awaitable<asio::error_code> connect_socket(Socket& socket,
                                                 asio::local::stream_protocol::endpoint endpoint) {
    // as_tuple turns a failed connect into a returned error code instead of an exception, so the
    // caller can map it to a TransportError.
    auto [ec] =
        co_await socket.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable));
    co_return ec;
}

asio::awaitable<void> wait_for(asio::steady_timer& timer) {
    // The outcome is ignored: the wait simply finishes when the timer fires or is cancelled.
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
}

}  // namespace

std::expected<asio::local::stream_protocol::endpoint, std::error_code> unix_endpoint(
    const std::filesystem::path& path) {
    // Asio throws for a path longer than a socket address holds; callers want the error.
    if (path.native().size() >= sizeof(sockaddr_un{}.sun_path))
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    return asio::local::stream_protocol::endpoint(path.native());
}

RequestId new_request_id() {
    // Called on every id: initialising again is harmless, and only a negative result means
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium cannot be initialised");
    RequestId id;
    randombytes_buf(id.data(), id.size());
    // Keeps the low nibble of byte 6 and sets its high nibble to 4, the version.
    id[6] = static_cast<std::uint8_t>((id[6] & 0x0f) | 0x40);
    // Keeps the low six bits of byte 8 and sets the top two to binary 10, the variant.
    id[8] = static_cast<std::uint8_t>((id[8] & 0x3f) | 0x80);
    return id;
}

std::uint64_t now_millis() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before the epoch gives 0 instead of a value wrapped into a huge unsigned number.
    if (since.count() < 0) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

TransportClient::TransportClient(std::unique_ptr<FramedStream> stream)
    : stream_(std::move(stream)) {}
TransportClient::TransportClient(TransportClient&&) noexcept = default;
TransportClient& TransportClient::operator=(TransportClient&&) noexcept = default;
TransportClient::~TransportClient() = default;

asio::awaitable<std::expected<TransportClient, TransportError>> TransportClient::connect(
    std::filesystem::path path) {
    auto endpoint = unix_endpoint(path);
    // An over-long path is reported as an I/O error with the system's text, for example "File name
    // too long", without touching any socket.
    if (!endpoint) co_return std::unexpected(TransportError::io(endpoint.error().message()));
    auto executor = co_await asio::this_coro::executor;
    Socket socket(executor);
    asio::steady_timer timer(executor, kConnectTimeout);
    auto connecting = connect_socket(socket, *endpoint);
    auto deadline = wait_for(timer);
    // `||` runs both awaitables, and the first to finish cancels the other. Index 1 means the
    // timer won, so the connect did not finish within kConnectTimeout.
    auto outcome = co_await (std::move(connecting) || std::move(deadline));
    if (outcome.index() == 1) co_return std::unexpected(TransportError::io("Connection timeout"));
    if (auto ec = std::get<0>(outcome))
        co_return std::unexpected(TransportError::io(connect_failure_text(ec)));
    // The connected socket is moved into the FramedStream the client owns, which does all later
    // reads and writes.
    co_return TransportClient(std::make_unique<FramedStream>(std::move(socket)));
}

asio::awaitable<std::expected<Response, TransportError>> TransportClient::send_request(
    Command command) {
    // Each request gets a new random id and the current wall-clock time. The answer's id is never
    // compared against it.
    IpcMessage request{new_request_id(), std::move(command), now_millis()};
    std::expected<Response, TransportError> result;
    auto sent = co_await stream_->send(request);
    if (!sent) {
        result = std::unexpected(sent.error());
        co_return result;
    }
    // The first frame received is taken as the answer, because the client keeps no table of
    // outstanding requests.
    auto received = co_await stream_->receive();
    if (!received)
        result = std::unexpected(received.error());
    else if (!received->has_value())
        result = std::unexpected(TransportError::connection_lost());
    else if (auto* response = std::get_if<Response>(&(**received).payload))
        result = std::move(*response);
    else
        result = std::unexpected(TransportError::protocol("Expected response"));
    co_return result;
}

}  // namespace qorb::transport

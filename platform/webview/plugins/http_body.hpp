#pragma once
// The body of one page request on its way to the page. Pieces arrive on the HTTP client's
// worker thread and wait in a queue until the page reads them, one piece per read.
//
// Flow control: once the queue holds `limit` bytes the transfer is held, so a page that does not
// read makes the server wait instead of the queue grow; the read that takes the queue below the
// limit resumes it. Holding and resuming happen under the queue's lock, so a page that reads
// steadily always finds either a piece, the end, or a transfer that is running.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"

namespace qorb::webview::plugins {

inline constexpr std::size_t kPageBodyLimit = 4 * 1024 * 1024;

class PageBody {
  public:
    explicit PageBody(asio::any_io_executor executor, std::size_t limit = kPageBodyLimit);

    // The request's `on_data`: queues each piece while the body is open.
    static std::function<bool(std::string_view)> receiver(std::weak_ptr<PageBody> body);
    // The transfer the pieces come from; held at once if the queue filled before it was known.
    void attach(std::shared_ptr<http::Transfer> transfer);
    // The transfer ended: completely (no error) or broken off with the page's error text.
    void finish(std::optional<std::string> error);
    // The page is done with the body: queued pieces are dropped, the transfer ends, and reads
    // answer the end.
    void close();

    // The next piece; an empty text once the body has ended; the error text when it broke off.
    asio::awaitable<std::expected<std::string, std::string>> read();

    std::size_t queued_bytes() const;

  private:
    bool push(std::string_view piece);
    void notify();

    using Wake = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

    const std::size_t limit_;
    mutable std::mutex mu_;
    std::deque<std::string> pieces_;
    std::size_t bytes_ = 0;
    bool held_ = false;
    bool ended_ = false;
    bool closed_ = false;
    std::optional<std::string> error_;
    std::shared_ptr<http::Transfer> transfer_;
    Wake wake_;  // a coalescing signal: the reader re-checks the queue after each wake
};

}  // namespace qorb::webview::plugins

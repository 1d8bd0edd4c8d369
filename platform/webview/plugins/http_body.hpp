#pragma once
// The body of one page request on its way to the page. Pieces arrive on the HTTP client's
// worker thread and wait in a queue until the page reads them, one piece per read.
//
// Flow control: once the queue holds `limit` bytes the transfer is held, so a page that does not
// read makes the server wait instead of the queue grow; the read that takes the queue below the
// limit resumes it. The bodies of one service also share a `BodyPool`: once all their queues
// together hold the pool's limit, every body that receives a piece is held too, until the sum
// falls below that limit or the page has read its own queue empty (a page waiting for this body
// gets its next piece whatever the others hold). Holding and resuming happen under the queue's
// lock, so a page that reads steadily always finds either a piece, the end, or a transfer that
// is running.
//
// Locks: a body's own lock may be held while it takes the pool's, never the other way round;
// bodies that the pool has room for again are resumed after the reader's lock is released.
//
// End: a body's reader waits on a channel of the runtime. Before the runtime ends, the pool
// closes every body that a read has waited on (close_all), so each waiting read is completed
// into the stopped runtime instead of being left inside the channel when the runtime is
// destroyed.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/client.hpp"

namespace qorb::webview::plugins {

inline constexpr std::size_t kPageBodyLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kPageBodiesLimit = 32 * 1024 * 1024;

class PageBody;

// The bodies of one service: the bytes they hold for the page together, and each body that a
// read has waited on, for the end.
class BodyPool {
  public:
    explicit BodyPool(std::size_t limit = kPageBodiesLimit) : limit_(limit) {}

    std::size_t queued_bytes() const;
    // Closes every body that a read has waited on (PageBody::close).
    void close_all();

  private:
    friend class PageBody;
    using Waiting = std::vector<std::weak_ptr<PageBody>>;

    // Counts `bytes` more; true when the sum has reached the limit, and then `body` (unless
    // empty) is resumed by the take that brings the sum below it.
    bool add(std::size_t bytes, std::weak_ptr<PageBody> body);
    // Counts `bytes` less; the bodies to resume when the sum is below the limit.
    Waiting take(std::size_t bytes);

    const std::size_t limit_;
    mutable std::mutex mu_;
    std::size_t bytes_ = 0;
    Waiting waiting_;
    std::map<const PageBody*, std::weak_ptr<PageBody>> waited_on_;
};

class PageBody : public std::enable_shared_from_this<PageBody> {
  public:
    PageBody(asio::any_io_executor executor, std::shared_ptr<BodyPool> pool,
             std::size_t limit = kPageBodyLimit);
    // The bytes still queued leave the pool.
    ~PageBody();
    PageBody(const PageBody&) = delete;
    PageBody& operator=(const PageBody&) = delete;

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
    // The pool has room again.
    void room();
    // Holds or resumes the transfer as the queue and the pool now ask; under mu_.
    void settle_hold();
    void notify();
    static void resume(const BodyPool::Waiting& bodies);

    using Wake = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

    const std::shared_ptr<BodyPool> pool_;
    const std::size_t limit_;
    mutable std::mutex mu_;
    std::deque<std::string> pieces_;
    std::size_t bytes_ = 0;
    bool held_ = false;
    bool waited_on_ = false;  // a read has waited: the pool knows this body
    bool pool_full_ = false;  // the pool was full when a piece came, and has not said otherwise
    bool ended_ = false;
    bool closed_ = false;
    std::optional<std::string> error_;
    std::shared_ptr<http::Transfer> transfer_;
    Wake wake_;  // a coalescing signal: the reader re-checks the queue after each wake
};

}  // namespace qorb::webview::plugins

/*
 * Queues each page request's body between the HTTP client's worker and the page's reads. It holds
 * or resumes the transfer from two counts: the body's own queued bytes and the pool's total across
 * bodies. push adds to both counts, while read, close and the destructor take from them. A take
 * that brings the pool below its limit returns the list of held bodies, which are woken through
 * room() once the caller's lock is released. A one-slot channel wakes a waiting read, which then
 * checks the queue again.
 */
#include "platform/webview/plugins/http_body.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

namespace qorb::webview::plugins {

std::size_t BodyPool::queued_bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

void BodyPool::close_all() {
    std::vector<std::shared_ptr<PageBody>> bodies;
    {
        std::lock_guard lock(mu_);
        for (const auto& [key, weak] : waited_on_)
            if (auto body = weak.lock()) bodies.push_back(std::move(body));
    }
    for (const auto& body : bodies) body->close();
}

bool BodyPool::add(std::size_t bytes, std::weak_ptr<PageBody> body) {
    std::lock_guard lock(mu_);
    bytes_ += bytes;
    // For example, with a 32 MiB limit and 31.5 MiB counted, a 1 MiB piece makes 32.5 MiB. That
    // returns true and puts the body on the list that take hands back.
    if (bytes_ < limit_) return false;
    if (!body.expired()) waiting_.push_back(std::move(body));
    return true;
}

BodyPool::Waiting BodyPool::take(std::size_t bytes) {
    std::lock_guard lock(mu_);
    bytes_ -= bytes;
    // The whole list is handed over and emptied at once, so each waiting body gets one room() call
    // each time the sum falls below the limit.
    if (bytes_ >= limit_) return {};
    return std::exchange(waiting_, {});
}

PageBody::PageBody(asio::any_io_executor executor, std::shared_ptr<BodyPool> pool,
                   std::size_t limit)
    : pool_(std::move(pool)), limit_(limit), wake_(executor, 1) {}

PageBody::~PageBody() {
    // Removes this body from the pool's read-waited map, so close_all only meets entries of bodies
    // that still exist.
    if (waited_on_) {
        std::lock_guard lock(pool_->mu_);
        pool_->waited_on_.erase(this);
    }
    // Unread bytes still count in the pool; giving them back may let other held bodies resume.
    if (bytes_ > 0) resume(pool_->take(bytes_));
}

std::function<bool(std::string_view)> PageBody::receiver(std::weak_ptr<PageBody> body) {
    return [body = std::move(body)](std::string_view piece) {
        auto b = body.lock();
        return b && b->push(piece);
    };
}

bool PageBody::push(std::string_view piece) {
    {
        std::lock_guard lock(mu_);
        if (closed_ || ended_) return false;
        // An empty text is a read's mark for the end.
        if (piece.empty()) return true;
        pieces_.emplace_back(piece);
        bytes_ += piece.size();
        // Once waiting for the pool's room, the body is already known to it.
        if (pool_->add(piece.size(), pool_full_ ? std::weak_ptr<PageBody>() : weak_from_this()))
            pool_full_ = true;
        settle_hold();
    }
    notify();
    return true;
}

void PageBody::room() {
    std::lock_guard lock(mu_);
    pool_full_ = false;
    settle_hold();
}

void PageBody::settle_hold() {
    // With a 4 MiB limit, 4 MiB queued holds the transfer. While the pool is full, even one queued
    // byte holds it, but an empty queue never does, so a page waiting on this body still gets its
    // next piece.
    const bool hold = bytes_ >= limit_ || (pool_full_ && bytes_ > 0);
    if (hold == held_) return;
    held_ = hold;
    if (!transfer_) return;
    if (hold)
        transfer_->hold_body();
    else
        transfer_->resume_body();
}

void PageBody::resume(const BodyPool::Waiting& bodies) {
    for (const auto& weak : bodies)
        if (auto body = weak.lock()) body->room();
}

void PageBody::attach(std::shared_ptr<http::Transfer> transfer) {
    std::lock_guard lock(mu_);
    transfer_ = std::move(transfer);
    if (held_) transfer_->hold_body();
    if (closed_) transfer_->cancel();
}

void PageBody::finish(std::optional<std::string> error) {
    {
        std::lock_guard lock(mu_);
        // A closed or already ended body keeps no error, so its reads answer the end rather than a
        // failure.
        if (!closed_ && !ended_) error_ = std::move(error);
        ended_ = true;
    }
    notify();
}

void PageBody::close() {
    std::shared_ptr<http::Transfer> transfer;
    BodyPool::Waiting room;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        if (bytes_ > 0) room = pool_->take(bytes_);
        std::deque<std::string>().swap(pieces_);
        bytes_ = 0;
        settle_hold();
        transfer = transfer_;
    }
    // Other bodies are resumed and the transfer is cancelled only after this body's lock is
    // released, which keeps the body-then-pool lock order.
    resume(room);
    if (transfer) transfer->cancel();
    notify();
}

asio::awaitable<std::expected<std::string, std::string>> PageBody::read() {
    for (;;) {
        std::optional<std::expected<std::string, std::string>> answer;
        BodyPool::Waiting room;
        {
            std::lock_guard lock(mu_);
            // Queued pieces come before an error or the end, so a body that broke off still
            // delivers what had arrived.
            if (!pieces_.empty()) {
                std::string piece = std::move(pieces_.front());
                pieces_.pop_front();
                bytes_ -= piece.size();
                room = pool_->take(piece.size());
                settle_hold();
                answer = std::move(piece);
            } else if (error_) {
                answer = std::unexpected(*error_);
            } else if (ended_ || closed_) {
                answer = std::string();
            } else if (!waited_on_) {
                // The body registers only on the first read that finds nothing to return. It takes
                // the pool's lock inside its own, as the lock order allows.
                waited_on_ = true;
                std::lock_guard pool_lock(pool_->mu_);
                pool_->waited_on_.emplace(this, weak_from_this());
            }
        }
        resume(room);
        if (answer) co_return std::move(*answer);
        auto [ec, ignored] =
            co_await wake_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        // An error from the channel's receive is answered as the end of the body.
        if (ec) co_return std::string();
    }
}

std::size_t PageBody::queued_bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

void PageBody::notify() {
    // try_send fails while the one-slot buffer already holds a wake, so several notifies before a
    // read collapse into one.
    wake_.try_send(asio::error_code{}, 0);
}

}  // namespace qorb::webview::plugins

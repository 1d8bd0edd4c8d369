#include "platform/webview/plugins/http_body.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/use_awaitable.hpp>

namespace qorb::webview::plugins {

PageBody::PageBody(asio::any_io_executor executor, std::size_t limit)
    : limit_(limit), wake_(executor, 1) {}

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
        if (!held_ && bytes_ >= limit_) {
            held_ = true;
            if (transfer_) transfer_->hold_body();
        }
    }
    notify();
    return true;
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
        if (!closed_ && !ended_) error_ = std::move(error);
        ended_ = true;
    }
    notify();
}

void PageBody::close() {
    std::shared_ptr<http::Transfer> transfer;
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        std::deque<std::string>().swap(pieces_);
        bytes_ = 0;
        transfer = transfer_;
    }
    if (transfer) transfer->cancel();
    notify();
}

asio::awaitable<std::expected<std::string, std::string>> PageBody::read() {
    for (;;) {
        {
            std::lock_guard lock(mu_);
            if (!pieces_.empty()) {
                std::string piece = std::move(pieces_.front());
                pieces_.pop_front();
                bytes_ -= piece.size();
                if (held_ && bytes_ < limit_) {
                    held_ = false;
                    if (transfer_) transfer_->resume_body();
                }
                co_return piece;
            }
            if (error_) co_return std::unexpected(*error_);
            if (ended_ || closed_) co_return std::string();
        }
        auto [ec, ignored] =
            co_await wake_.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec) co_return std::string();
    }
}

std::size_t PageBody::queued_bytes() const {
    std::lock_guard lock(mu_);
    return bytes_;
}

void PageBody::notify() {
    wake_.try_send(asio::error_code{}, 0);
}

}  // namespace qorb::webview::plugins

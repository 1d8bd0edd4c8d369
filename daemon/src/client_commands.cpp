/*
 * Counts the commands a shutdown gate let through until their passes go. A Shutdown closes the
 * gate and takes an uncounted pass, and later commands are refused. settled polls the count until
 * it reaches zero. CommandLines writes a command's handling line only when its peer's line limit
 * admits it at the clock's current time.
 */
#include "daemon/src/client_commands.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <variant>

#include "common/log.hpp"
#include "daemon/src/handler.hpp"
#include "transport/server.hpp"

namespace qorb::daemon {

ShutdownGate::Pass& ShutdownGate::Pass::operator=(Pass&& other) noexcept {
    // Without the self-check, release would drop this pass's own count before the move.
    if (this != &other) {
        release();
        count_ = std::move(other.count_);
    }
    return *this;
}

ShutdownGate::Pass::~Pass() {
    release();
}

void ShutdownGate::Pass::release() {
    // Default, Shutdown and moved-from passes hold no count, so releasing them changes nothing.
    if (!count_) return;
    std::lock_guard lock(count_->mu);
    --count_->taken;
    count_.reset();
}

std::optional<ShutdownGate::Pass> ShutdownGate::admit(const transport::Command& command) {
    std::lock_guard lock(count_->mu);
    // Checked before closed, so a repeated Shutdown is still admitted and still counts nothing.
    if (std::holds_alternative<transport::command::Shutdown>(command)) {
        count_->closed = true;
        return Pass{};
    }
    if (count_->closed) return std::nullopt;
    ++count_->taken;
    return Pass{count_};
}

std::size_t ShutdownGate::taken() const {
    std::lock_guard lock(count_->mu);
    return count_->taken;
}

asio::awaitable<void> ShutdownGate::settled() const {
    constexpr auto kLook = std::chrono::milliseconds(5);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    // Polls every 5 ms. A cancelled wait ends the loop early, even while the count is still above
    // zero.
    while (taken() > 0) {
        timer.expires_after(kLook);
        auto [cancelled] =
            co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (cancelled) co_return;  // its owner has stopped waiting
    }
}

CommandLines::CommandLines(qorb::log::PeerLines lines, const wgengine::Clock& clock)
    : lines_(std::move(lines)), clock_(clock) {}

void CommandLines::write(const transport::Command& command) const {
    if (lines_.admit(qorb::log::Level::Debug, kHandlerTarget, clock_.now())) log_handling(command);
}

}  // namespace qorb::daemon

/*
 * Runs one io_context on a pool of threads and ties a Lanes object to that context for the
 * runtime's whole life. The work guard keeps each thread inside run() until stop() or wait() drops
 * it. stop() also halts the lanes and joins. The destructor then destroys the handlers still
 * queued, detaches the lanes and frees them. Each task starts on a fresh strand, and an exception
 * that escapes a detached task is logged.
 */
#include "runtime/runtime.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace qorb::runtime {

Runtime::Runtime(unsigned threads)
    : work_(asio::make_work_guard(context_)), lanes_(std::make_unique<Lanes>()) {
    attach_lanes(context_, lanes_.get());
    // hardware_concurrency() may return 0, so 0 or 2 cores give 4 threads and 16 cores give 16.
    if (threads == 0) threads = std::max(4u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
    stop();
    context_.destroy_handlers();
    // Detached before the reset, so next_lane() on this context finds no runtime instead of a
    // freed Lanes.
    attach_lanes(context_, nullptr);
    lanes_.reset();
}

void Runtime::stop() {
    work_.reset();
    context_.stop();
    lanes_->stop();
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
    threads_.clear();
}

bool Runtime::end_owned(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // Both results are taken before the &&, so the blocking pool is released even when an owned
    // thing failed to end, and both share one deadline.
    const bool owned_ended = exit_owner(context_).end_all(deadline);
    const bool calls_ended = release_blocking(context_, deadline);
    return owned_ended && calls_ended;
}

void Runtime::wait() {
    // Without the guard, run() returns once no handler is left, so the joins below can end.
    work_.reset();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
    // Unwrapping a strand makes the new strand a sibling on the inner executor, not nested inside
    // the old one, which would serialise both tasks.
    if (auto* strand = ex.target<asio::strand<asio::io_context::executor_type>>())
        return asio::make_strand(strand->get_inner_executor());
    if (auto* strand = ex.target<asio::strand<asio::any_io_executor>>())
        return asio::make_strand(strand->get_inner_executor());
    return asio::make_strand(ex);
}

void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task, std::string what) {
    asio::co_spawn(new_strand(ex), std::move(task), [what = std::move(what)](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            log::error("qorb::runtime", "Task {} failed: {}", what, ex.what());
        } catch (...) {
            log::error("qorb::runtime", "Task {} failed", what);
        }
    });
}

}  // namespace qorb::runtime

#include "runtime/runtime.hpp"

#include <algorithm>

#include "common/log.hpp"

namespace qorb::runtime {

Runtime::Runtime(unsigned threads)
    : work_(asio::make_work_guard(context_)), lanes_(std::make_unique<Lanes>()) {
    attach_lanes(context_, lanes_.get());
    if (threads == 0) threads = std::max(4u, std::thread::hardware_concurrency());
    threads_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { context_.run(); });
}

Runtime::~Runtime() {
    stop();
    context_.destroy_handlers();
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

void Runtime::wait() {
    work_.reset();
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

namespace {
class BlockingPool final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit BlockingPool(asio::execution_context& context) : service(context), pool_(16) {}
    asio::thread_pool& pool() { return pool_; }

private:
    // Runs before the context's scheduler shuts down: in-flight calls finish and post their
    // completions into a scheduler that still exists (which then discards them).
    void shutdown() override { pool_.join(); }

    asio::thread_pool pool_;
};
asio::execution_context::id BlockingPool::id;
}  // namespace

asio::thread_pool& blocking_pool(asio::execution_context& context) {
    return asio::use_service<BlockingPool>(context).pool();
}

asio::any_io_executor new_strand(const asio::any_io_executor& ex) {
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

#pragma once
// The asynchronous runtime both programs run on: one io_context served by a pool of
// threads, plus a separate pool for blocking work (fsync, prompts, desktop services, name
// lookups) that must never occupy a runtime thread.
//
// Coroutines may resume on any runtime thread: never hold a std::mutex or a
// std::shared_mutex across a co_await. Each task runs on a strand of its own (new_strand),
// so one task's branches never run at the same time.
#include <asio.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "runtime/blocking_pool.hpp"
#include "runtime/exit_owner.hpp"
#include "runtime/lanes.hpp"

namespace qorb::runtime {

class Runtime {
  public:
    // At least four runtime threads, more on bigger machines; lanes (lanes.hpp) when needed.
    explicit Runtime(unsigned threads = 0);
    // Stops, then ends what is left in this order: the handlers still waiting on the pool,
    // which may hold a task waiting on a lane; then the lanes, whose tasks may hold the pool's
    // strands; then the pool's context.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    asio::io_context& context() { return context_; }
    asio::any_io_executor executor() { return context_.get_executor(); }

    // Stops the io_context and the lanes and joins their threads. Idempotent; the destructor
    // calls it.
    void stop();
    // Blocks until the io_context runs out of work or is stopped, then joins.
    void wait();
    // After stop(), before the runtime goes: ends everything the exit owner holds
    // (exit_owner.hpp), then releases the blocking pool (blocking_pool.hpp), waiting at most
    // `bound` for both together. Returns whether everything had ended; what had not is left to
    // end on its own and answers nobody.
    bool end_owned(std::chrono::milliseconds bound);

  private:
    // An io_context whose handlers can be destroyed before the context itself.
    struct Context : asio::io_context {
        using asio::io_context::io_context;
        void destroy_handlers() { shutdown(); }
    };

    Context context_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
    std::unique_ptr<Lanes> lanes_;
};

// Runs fn() on the blocking pool (blocking_pool.hpp), within the share of `kind`, and resumes
// the caller on its own executor with the result; an exception thrown by fn() is rethrown in
// the caller.
//
// g++ 12 destroys lambda temporaries inside a co_await expression twice; the initiation is
// therefore a named local, and so should be any such temporary in a coroutine.
template <class F>
asio::awaitable<std::invoke_result_t<F>> blocking(BlockingKind kind, F fn) {
    using R = std::invoke_result_t<F>;
    auto ex = co_await asio::this_coro::executor;
    asio::execution_context& context = asio::query(ex, asio::execution::context);
    if constexpr (std::is_void_v<R>) {
        auto init = [fn = std::move(fn), &context, kind](auto handler) mutable {
            run_blocking(
                context, kind,
                [fn = std::move(fn), handler = std::move(handler)]() mutable -> BlockingCompletion {
                    std::exception_ptr error;
                    try {
                        fn();
                    } catch (...) {
                        error = std::current_exception();
                    }
                    return [handler = std::move(handler), error]() mutable {
                        auto ex = asio::get_associated_executor(handler);
                        asio::post(ex, [handler = std::move(handler), error]() mutable {
                            handler(error);
                        });
                    };
                });
        };
        co_await asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr)>(
            std::move(init), asio::use_awaitable);
    } else {
        auto init = [fn = std::move(fn), &context, kind](auto handler) mutable {
            run_blocking(
                context, kind,
                [fn = std::move(fn), handler = std::move(handler)]() mutable -> BlockingCompletion {
                    std::exception_ptr error;
                    std::optional<R> value;
                    try {
                        value.emplace(fn());
                    } catch (...) {
                        error = std::current_exception();
                    }
                    return
                        [handler = std::move(handler), error, value = std::move(value)]() mutable {
                            auto ex = asio::get_associated_executor(handler);
                            asio::post(ex, [handler = std::move(handler), error,
                                            value = std::move(value)]() mutable {
                                handler(error, std::move(value));
                            });
                        };
                });
        };
        std::optional<R> result =
            co_await asio::async_initiate<const asio::use_awaitable_t<>,
                                          void(std::exception_ptr, std::optional<R>)>(
                std::move(init), asio::use_awaitable);
        co_return std::move(*result);
    }
}

// A strand of its own on the executor behind `ex` (behind the strand, when `ex` is one), for a
// task to start on. A task that waits for the first of two things (`a || b`, a time limit)
// has the loser cancelled by a dispatch to the task's executor: that is safe only when the
// executor runs one of the task's handlers at a time, which a pool of threads does not.
asio::any_io_executor new_strand(const asio::any_io_executor& ex);

// Starts a detached task on a strand of its own; an exception that escapes it is logged
// under `what`, never swallowed silently.
void spawn_detached(asio::any_io_executor ex, asio::awaitable<void> task, std::string what);

}  // namespace qorb::runtime

#pragma once
// The GTK main loop. Windows, web views, the tray and their callbacks live on the thread that
// called init() (the main thread); every other thread reaches them through this file alone.
//
// The loop is alive from run() until run() returns. A call that needs the loop (its answer, or
// the knowledge that it was taken) never waits on a loop that has ended: it fails at once when
// the loop has already ended, and every such call still waiting fails as the loop ends. A call
// that failed is never run later. Calls made before run() wait for the loop to start.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

namespace qorb::webview {

// Initialises GTK on the calling thread, which becomes the main thread. False when there is
// no display to open. Calling it again is harmless.
bool init();

bool is_main_thread();

// Runs the loop until quit(). Main thread only. When it returns, every call of run_on_main()
// still waiting gets its `gone` instead.
void run();
// Ends run(); callable from any thread.
void quit();

// Queues fn to run on the main thread from its loop (never inline, even when called there).
// Nobody learns whether it ran: for work whose caller goes on regardless.
void post_to_main(std::function<void()> fn);

// Queues fn like post_to_main(), for a caller that must learn whether the loop took it: when
// the loop has ended, `gone` runs instead (at once on this thread), and when the loop ends
// before it got to fn, `gone` runs on the main thread as it ends. Exactly one of the two runs,
// unless the loop never starts.
void run_on_main(std::function<void()> fn, std::function<void()> gone);

// How long a thread waits for a loop that is alive but has not got to its call.
inline constexpr std::chrono::milliseconds kMainLoopCallBound{10'000};

namespace detail {
std::expected<void, std::string> call_on_main(std::function<void()> fn,
                                              std::chrono::milliseconds bound);
}  // namespace detail

// Waits for the main loop to run fn and returns its value (at once on the main thread). Fails
// at once when the loop has ended or ends while the call waits, and after `bound` when a live
// loop has not got to it; the text says which.
template <class F, class T = std::invoke_result_t<F&>>
std::expected<T, std::string> call_on_main(F fn,
                                           std::chrono::milliseconds bound = kMainLoopCallBound) {
    if constexpr (std::is_void_v<T>) {
        return detail::call_on_main(std::move(fn), bound);
    } else {
        auto value = std::make_shared<std::optional<T>>();
        auto called = detail::call_on_main(
            [fn = std::move(fn), value]() mutable { value->emplace(fn()); }, bound);
        if (!called) return std::unexpected(std::move(called.error()));
        return std::move(**value);
    }
}

}  // namespace qorb::webview

/*
 * Runs the GTK main loop and moves work onto its thread. post_to_main queues a function as an idle
 * source and tracks nothing more. run_on_main also records each function in a process-wide table.
 * When run() returns, every call still waiting is taken from the table and its `gone` callback
 * runs instead. call_on_main builds on run_on_main to block a caller until its function has run,
 * the loop has ended or a time bound passes.
 */
#include "platform/webview/main_loop.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

namespace qorb::webview {
namespace {

std::atomic<bool> g_initialised{false};
std::thread::id g_main_thread;

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    // G_SOURCE_REMOVE makes each posted function run once.
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    // The idle source's destroy callback frees the heap copy made in post_to_main.
    delete static_cast<std::function<void()>*>(data);
}

// Whether the loop is alive, and the calls whose callers must learn what became of them. A
// call leaves the table once: to run on the loop, or to be told the loop has gone.
struct Calls {
    struct Call {
        std::function<void()> fn;
        std::function<void()> gone;
    };
    std::mutex mutex;
    bool ended = false;
    // Increases with every recorded call, so ids are unique for the life of the process.
    std::uint64_t next = 0;
    std::map<std::uint64_t, Call> waiting;
};

// Never destroyed: a thread may still ask after the program's statics have begun to go.
Calls& calls() {
    static auto* table = new Calls;
    return *table;
}

}  // namespace

bool init() {
    // A repeated call returns true without initialising GTK again.
    if (g_initialised) return true;
    if (!gtk_init_check(nullptr, nullptr)) return false;
    // Whichever thread succeeds here becomes the main thread.
    g_main_thread = std::this_thread::get_id();
    g_initialised = true;
    return true;
}

bool is_main_thread() {
    return g_initialised && std::this_thread::get_id() == g_main_thread;
}

void run() {
    auto& table = calls();
    {
        std::lock_guard lock(table.mutex);
        // Clearing ended lets run() be entered again after an earlier loop ended.
        table.ended = false;
    }
    gtk_main();
    std::map<std::uint64_t, Calls::Call> left;
    {
        std::lock_guard lock(table.mutex);
        table.ended = true;
        // The table is emptied under the lock, and the `gone` callbacks then run outside it.
        left.swap(table.waiting);
    }
    for (auto& [id, call] : left)
        if (call.gone) call.gone();
}

void quit() {
    post_to_main([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

void post_to_main(std::function<void()> fn) {
    // The function is moved to the heap, and delete_posted frees it when the source is removed.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                    delete_posted);
}

void run_on_main(std::function<void()> fn, std::function<void()> gone) {
    auto& table = calls();
    std::uint64_t id = 0;
    {
        std::unique_lock lock(table.mutex);
        if (table.ended) {
            lock.unlock();
            // Once the loop has ended, `gone` runs at once on the caller's thread.
            if (gone) gone();
            return;
        }
        id = table.next++;
        table.waiting.emplace(id, Calls::Call{std::move(fn), std::move(gone)});
    }
    // The table is captured by reference; it is never destroyed.
    post_to_main([id, &table] {
        std::function<void()> taken;
        {
            std::lock_guard lock(table.mutex);
            auto it = table.waiting.find(id);
            if (it == table.waiting.end()) return;  // the loop that it waited for has ended
            taken = std::move(it->second.fn);
            table.waiting.erase(it);
        }
        // The function runs outside the lock, so it may itself post or record calls.
        if (taken) taken();
    });
}

namespace detail {

std::expected<void, std::string> call_on_main(std::function<void()> fn,
                                              std::chrono::milliseconds bound) {
    if (is_main_thread()) {
        // On the main thread the function runs directly; waiting for the loop would block that
        // same loop.
        fn();
        return {};
    }
    enum class State { Waiting, Done, Gone, GivenUp };
    struct Wait {
        std::mutex mutex;
        std::condition_variable changed;
        State state = State::Waiting;
        void settle(State to) {
            {
                std::lock_guard lock(mutex);
                // Only the first move away from Waiting counts.
                if (state == State::Waiting) state = to;
            }
            changed.notify_all();
        }
    };
    auto wait = std::make_shared<Wait>();
    run_on_main(
        [wait, fn = std::move(fn)] {
            {
                std::lock_guard lock(wait->mutex);
                if (wait->state != State::Waiting) return;  // its caller has given up
            }
            fn();
            wait->settle(State::Done);
        },
        [wait] { wait->settle(State::Gone); });
    std::unique_lock lock(wait->mutex);
    // The predicate returns false only when the bound expired while the state was still Waiting.
    // GivenUp is set under the same lock the main-thread task checks, so if that task has not yet
    // started, it skips fn.
    if (!wait->changed.wait_for(lock, bound, [&] { return wait->state != State::Waiting; })) {
        wait->state = State::GivenUp;
        return std::unexpected(std::string("the main loop did not get to the call in time"));
    }
    // The loop ended before the call ran, and `gone` reported it.
    if (wait->state == State::Gone) return std::unexpected(std::string("the main loop has ended"));
    return {};
}

}  // namespace detail

}  // namespace qorb::webview

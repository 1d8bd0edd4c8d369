#pragma once
// Test kit: waiting, from a test's own thread, for work on the runtime.
#include <gtest/gtest.h>

#include <asio.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "runtime/runtime.hpp"

namespace qorb::runtime::testing {

// Starts `task` on the runtime, on a strand of its own as every task; its result comes later.
template <class T>
std::future<T> start(Runtime& rt, asio::awaitable<T> task) {
    return asio::co_spawn(new_strand(rt.executor()), std::move(task), asio::use_future);
}

// Runs `task` as `start` does and waits for its result; a task still running after 30 s is a
// failure of the test.
template <class T>
T run(Runtime& rt, asio::awaitable<T> task) {
    auto f = start(rt, std::move(task));
    if (f.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
        ADD_FAILURE() << "task did not finish";
    return f.get();
}

// Polls `done` until it holds or `limit` has passed; its last answer is the result.
template <class Pred>
bool eventually(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5),
                std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(step);
    }
    return done();
}

}  // namespace qorb::runtime::testing

#pragma once
// Shared by the network set-up unit tests: runs an operation to completion on a small
// runtime, scripts command answers, and keeps the log lines of the set-up's target.
#include <asio.hpp>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"
#include "daemon/src/tunnel/platform/network.hpp"
#include "platform/process/process.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::daemon::tunnel::platform::testing {

template <class T>
T run_sync(asio::awaitable<T> operation) {
    runtime::Runtime rt(1);
    auto done = qorb::runtime::testing::start(rt, std::move(operation));
    return done.get();
}

inline process::Output ok(std::string out = {}) {
    return {0, std::move(out), {}, false};
}
inline process::Output failed(std::string err, int status = 1) {
    return {status, {}, std::move(err), false};
}
// Ended by SIGKILL: no exit code, and standard error as far as it got.
inline process::Output killed(std::string err = {}) {
    return {128 + 9, {}, std::move(err), false, 9};
}
inline process::Invocation call(std::string program, std::vector<std::string> args) {
    return {std::move(program), std::move(args)};
}

// "LEVEL message" of every event of the set-up's log target since the last call.
inline std::vector<std::string> take_log() {
    static log::testing::LogCapture capture;
    return capture.take("{level} {message}", kLogTarget);
}

}  // namespace qorb::daemon::tunnel::platform::testing

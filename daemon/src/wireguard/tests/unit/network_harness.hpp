#pragma once
// Shared by the network set-up unit tests: runs an operation to completion on a small
// runtime, scripts command answers, and keeps the log lines of the set-up's target.
#include <asio.hpp>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"
#include "daemon/src/wireguard/platform/network.hpp"
#include "platform/process/process.hpp"
#include "runtime/runtime.hpp"

namespace qorb::daemon::wireguard::platform::testing {

template <class T>
T run_sync(asio::awaitable<T> operation) {
    runtime::Runtime rt(1);
    auto done = asio::co_spawn(rt.executor(), std::move(operation), asio::use_future);
    return done.get();
}

inline process::Output ok(std::string out = {}) {
    return {0, std::move(out), {}, false};
}
inline process::Output failed(std::string err, int status = 1) {
    return {status, {}, std::move(err), false};
}
inline process::Invocation call(std::string program, std::vector<std::string> args) {
    return {std::move(program), std::move(args)};
}

// "LEVEL message" of every event of the set-up's log target since the last take().
class LogLines {
  public:
    static LogLines& instance() {
        static LogLines lines;
        return lines;
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mu_);
        return std::exchange(lines_, {});
    }

  private:
    LogLines() {
        log::install({[](log::Level, std::string_view) { return true; },
                      [this](const log::Event& e) {
                          if (e.target != kLogTarget) return;
                          std::lock_guard lock(mu_);
                          lines_.push_back(std::string(log::level_name(e.level)) + " " + e.message);
                      }});
    }
    std::mutex mu_;
    std::vector<std::string> lines_;
};

}  // namespace qorb::daemon::wireguard::platform::testing

#pragma once
// What the benchmark's two tunnel programs share: their argument forms, the wait for the
// runtime, and their life between "up" and SIGINT/SIGTERM.
#include <pthread.h>

#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/runtime.hpp"

namespace qorb::bench {

// "a,b,c" -> {"a", "b", "c"}
inline std::vector<std::string> split_list(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

template <class T>
T wait(runtime::Runtime& rt, asio::awaitable<T> op) {
    return asio::co_spawn(qorb::runtime::new_strand(rt.executor()), std::move(op), asio::use_future)
        .get();
}

// SIGINT and SIGTERM, blocked in every thread (call before any thread starts) so that
// wait_for_stop takes them instead of the default action.
inline sigset_t block_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

// Says "up" (and the device's name when known) to the script that waits for it, then waits
// for SIGINT or SIGTERM.
inline void report_up_and_wait(const std::string& interface, const sigset_t& stop_signals) {
    if (interface.empty())
        std::printf("up\n");
    else
        std::printf("up %s\n", interface.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop_signals, &sig);
}

}  // namespace qorb::bench

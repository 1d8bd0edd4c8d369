// qorb-daemon: the launchd service and its command-line tool.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "daemon/src/cli.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
    // Output written to a pipe nobody reads any more fails with EPIPE instead of ending the
    // process: the service keeps running when whoever watched its console goes away.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);

    std::optional<qorb::runtime::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the asynchronous runtime: %s\n", e.what());
        std::abort();
    }

    std::promise<int> done;
    auto finished = done.get_future();
    asio::co_spawn(qorb::runtime::new_strand(runtime->executor()),
                   qorb::daemon::async_main(std::move(args)),
                   [&done](std::exception_ptr error, int status) {
                       if (error)
                           done.set_exception(error);
                       else
                           done.set_value(status);
                   });
    int status = finished.get();  // an escaped exception is a programming fault: terminate
    runtime->stop();
    return status;
}

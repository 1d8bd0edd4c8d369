// qorb: the desktop application.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "app/src/shell/run.hpp"

int main(int argc, char** argv) {
    // With SIGPIPE ignored, a write to a closed socket or pipe fails with an error instead of
    // ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::unique_ptr<qorb::runtime::Runtime> runtime;
    try {
        runtime = std::make_unique<qorb::runtime::Runtime>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }

    qorb::app::shell::RunOptions options;
    // argv is copied whole, argv[0] included, so "qorb --automation" gives exactly two entries.
    options.args.assign(argv, argv + argc);
    options.automation = qorb::app::shell::automation_requested(
        options.args, std::getenv("WEBKIT_INSPECTOR_SERVER"));
    return qorb::app::shell::run(std::move(runtime), options);
}

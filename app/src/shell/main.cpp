// qorb: the desktop application.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/src/shell/run.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<qorb::runtime::Runtime> runtime;
    try {
        runtime.emplace();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
        std::abort();
    }

    qorb::app::shell::RunOptions options;
    options.args.assign(argv, argv + argc);
    // Automation only for a launch by the WebDriver driver, which names its inspector address.
    const bool flag = argc == 2 && argv[1] == qorb::app::shell::kAutomationFlag;
    options.automation = flag && std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    if (flag && !options.automation)
        std::fprintf(stderr, "Automation is only allowed when started by the WebDriver driver\n");
    return qorb::app::shell::run(*runtime, options);
}

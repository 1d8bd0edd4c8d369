// qorb-ota-gui: the application as the bundle-update GUI test drives it. It is the real
// application (shell, bundle manager, scheme, commands) with a small test page built in, and it
// takes its update service from QORB_TEST_OTA_BASE and QORB_TEST_OTA_KEY, so that the test's
// loopback service and test key stand in for the maker's. Never shipped.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "app/src/ota/manager.hpp"
#include "app/src/shell/run.hpp"

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    const char* base = std::getenv("QORB_TEST_OTA_BASE");
    const char* key = std::getenv("QORB_TEST_OTA_KEY");
    if (!base || !key) {
        std::fputs("qorb-ota-gui: QORB_TEST_OTA_BASE and QORB_TEST_OTA_KEY are required\n", stderr);
        return 2;
    }
    qorb::app::ota::use_update_service({base, key});

    auto runtime = std::make_unique<qorb::runtime::Runtime>();
    qorb::app::shell::RunOptions options;
    options.args.assign(argv, argv + argc);
    options.automation = argc == 2 && argv[1] == qorb::app::shell::kAutomationFlag &&
                         std::getenv("WEBKIT_INSPECTOR_SERVER") != nullptr;
    return qorb::app::shell::run(std::move(runtime), options);
}

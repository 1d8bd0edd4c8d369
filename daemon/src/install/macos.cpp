// Placeholder until the installation modes land; the binary links and says so when asked.
#include "common/log.hpp"
#include "daemon/src/modes.hpp"

namespace qorb::daemon::install {
namespace {
constexpr std::string_view kTarget = "qorb_daemon::install::macos";

ModeResult not_available(std::string_view what) {
    return std::unexpected(fmt::format("{} is not available in this build", what));
}
}  // namespace

asio::awaitable<ModeResult> install() {
    co_return not_available("installation");
}
asio::awaitable<ModeResult> uninstall() {
    co_return not_available("uninstallation");
}
asio::awaitable<ModeResult> start_service() {
    co_return not_available("starting the service");
}
asio::awaitable<ModeResult> stop_service() {
    co_return not_available("stopping the service");
}

asio::awaitable<void> show_status() {
    log::error(kTarget, "--status is not available in this build");
    co_return;
}
asio::awaitable<void> run_diagnostics() {
    log::error(kTarget, "--diagnose is not available in this build");
    co_return;
}
asio::awaitable<void> show_logs() {
    log::error(kTarget, "--logs is not available in this build");
    co_return;
}

}  // namespace qorb::daemon::install

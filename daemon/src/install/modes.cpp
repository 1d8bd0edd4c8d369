// The command-line modes of installation and inspection, run off the runtime's threads: each
// waits for external programs (and --diagnose for the network).
#include "daemon/src/modes.hpp"

#include <unistd.h>

#include "common/files.hpp"
#include "daemon/src/install/macos.hpp"
#include "runtime/runtime.hpp"

namespace qorb::daemon::install {
namespace {

// Write errors are ignored, so a closed stdout cuts a report short without failing the mode.
void write_stdout(std::string_view data) {
    (void)common::write_all(STDOUT_FILENO, data);
}

// Each of these builds a default InstallContext: the real paths, the default runner, the real root
// check and the running executable.
ModeResult do_install() {
    return install(InstallContext{});
}
ModeResult do_uninstall() {
    return uninstall(InstallContext{});
}
ModeResult do_start() {
    return start_service(InstallContext{});
}
ModeResult do_stop() {
    return stop_service(InstallContext{});
}
void do_status() {
    write_stdout(status_report(InstallContext{}));
}
void do_logs() {
    write_stdout(logs_report(InstallContext{}));
}
void do_diagnose() {
    // write_stdout is passed as the sink, so each label reaches stdout before its check runs.
    run_diagnostics(InstallContext{}, write_stdout);
}

}  // namespace

// Each mode runs synchronously on the runtime's blocking pool for child processes. The awaiting
// coroutine's thread stays free while external programs run, and the result passes through
// unchanged.
asio::awaitable<ModeResult> install() {
    co_return co_await runtime::blocking(runtime::BlockingKind::children, &do_install);
}
asio::awaitable<ModeResult> uninstall() {
    co_return co_await runtime::blocking(runtime::BlockingKind::children, &do_uninstall);
}
asio::awaitable<ModeResult> start_service() {
    co_return co_await runtime::blocking(runtime::BlockingKind::children, &do_start);
}
asio::awaitable<ModeResult> stop_service() {
    co_return co_await runtime::blocking(runtime::BlockingKind::children, &do_stop);
}
// The reports return nothing; they write straight to stdout from the pool thread.
asio::awaitable<void> show_status() {
    co_await runtime::blocking(runtime::BlockingKind::children, &do_status);
}
asio::awaitable<void> run_diagnostics() {
    co_await runtime::blocking(runtime::BlockingKind::children, &do_diagnose);
}
asio::awaitable<void> show_logs() {
    co_await runtime::blocking(runtime::BlockingKind::children, &do_logs);
}

}  // namespace qorb::daemon::install

/*
 * Undoes a connection's host network changes under one process-wide async mutex, so set-up and
 * teardown never overlap; a failed step only logs a warning and the next still runs.
 */
#include "daemon/src/tunnel/teardown.hpp"

#include "common/log.hpp"

namespace qorb::daemon::tunnel {
namespace {
constexpr std::string_view kTarget = "qorb_daemon::wireguard";
}

runtime::AsyncMutex& host_network_lock() {
    // A function-local static is built once, thread-safely, so every caller shares this one mutex.
    static runtime::AsyncMutex lock;
    return lock;
}

asio::awaitable<void> teardown_platform(TunnelEnvironment env, std::string endpoint,
                                        std::vector<std::string> allowed_ips,
                                        std::string interface_name,
                                        Shared<bool> skip_when_retired) {
    // The flag is read only once the lock is held, and the guard lives to the end, so a
    // replacement's set-up cannot slip in between.
    runtime::LockGuard host = co_await host_network_lock().lock();
    if (skip_when_retired && skip_when_retired->get()) {
        log::debug(kTarget, "Teardown skipped: connection on {} was replaced", interface_name);
        co_return;
    }
    auto network = env.network();
    if (auto r = co_await network.remove_endpoint_protection(std::move(endpoint)); !r)
        log::warn(kTarget, "Failed to remove endpoint protection (non-critical): {}",
                  r.error().text());
    if (auto r = co_await network.teardown_dns(); !r)
        log::warn(kTarget, "Failed to teardown DNS (non-critical): {}", r.error().text());
    // A copy: interface_name is still needed for the final log line after the routes call consumes
    // this one.
    auto interface = interface_name;
    if (auto r = co_await network.teardown_routes(std::move(interface), std::move(allowed_ips)); !r)
        log::warn(kTarget, "Failed to teardown routing (non-critical): {}", r.error().text());
    log::info(kTarget, "macOS platform teardown complete for {}", interface_name);
}

}  // namespace qorb::daemon::tunnel

// SetConfig, Connect and the reconnect that applies a changed DNS-filter or local-network
// choice to a running tunnel.
#include <algorithm>
#include <array>

#include "common/log.hpp"
#include "common/routes.hpp"
#include "daemon/src/handler.hpp"

// g++ 12 takes Asio's coroutine frames, allocated and freed by Asio's own operator pair, for a
// mismatched new/delete once it inlines one coroutine into another: a false positive.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace qorb::daemon {

using transport::Response;

namespace {

// A list holding any of these already says where all traffic goes; it is left as given.
constexpr std::array<std::string_view, 3> kCompleteRouteMarkers = {"0.0.0.0/0", "1.0.0.0/8",
                                                                   "2000::/3"};

void complete_routes(std::vector<std::string>& allowed_ips, bool allow_local_network) {
    bool complete = std::any_of(allowed_ips.begin(), allowed_ips.end(), [](const std::string& r) {
        return std::find(kCompleteRouteMarkers.begin(), kCompleteRouteMarkers.end(), r) !=
               kCompleteRouteMarkers.end();
    });
    if (complete) return;
    if (allow_local_network) {
        for (std::string_view range : common::ALLOW_LOCAL_NETWORK_ROUTES)
            allowed_ips.emplace_back(range);
        allowed_ips.emplace_back(kFilterDnsRoute);
        allowed_ips.emplace_back("2000::/3");
    } else {
        allowed_ips.emplace_back("0.0.0.0/0");
        allowed_ips.emplace_back("::/0");
        allowed_ips.emplace_back(kFilterDnsRoute);
    }
}

}  // namespace

common::IpAddr filter_dns_server(const transport::DnsFilters& f) {
    unsigned mask = (f.ads ? 1u : 0u) | (f.trackers ? 2u : 0u) | (f.malware ? 4u : 0u) |
                    (f.adult ? 8u : 0u) | (f.gambling ? 16u : 0u) | (f.social ? 32u : 0u);
    return common::IpAddr::v4({10, 255, 255, static_cast<std::uint8_t>(mask)});
}

std::expected<transport::VpnConfig, std::string> complete_config(
    transport::VpnConfig config, const std::optional<std::string>& stored_private_key,
    const transport::DnsFilters& filters, bool allow_local_network) {
    if (config.private_key.empty()) {
        if (!stored_private_key)
            return std::unexpected(
                std::string("No private key provided and none stored in daemon"));
        config.private_key = *stored_private_key;
    }
    if (config.dns.empty()) config.dns.push_back(filter_dns_server(filters));
    complete_routes(config.allowed_ips, allow_local_network);
    return config;
}

asio::awaitable<Response> CommandHandler::apply_config(transport::VpnConfig config) {
    std::expected<transport::VpnConfig, std::string> completed;
    {
        auto state = co_await state_.read();
        completed = complete_config(std::move(config), state->private_key, state->dns_filters,
                                    state->allow_local_network);
    }
    if (!completed) co_return Response::error(completed.error());
    {
        // Saved before validation: a later start finds even a configuration that is refused.
        auto state = co_await state_.write();
        state->last_config = *completed;
        co_await save(*state);
    }
    wireguard::TunnelConfig tunnel = to_tunnel_config(*completed);
    std::expected<void, std::string> stored = co_await vpn_.set_config(std::move(tunnel));
    if (!stored) co_return Response::error(stored.error());
    co_return Response::success();
}

asio::awaitable<Response> CommandHandler::handle_connect() {
    runtime::LockGuard command = co_await connection_commands_.lock();
    if (!co_await vpn_.get_config()) {
        log::debug(kHandlerTarget, "Connect: no config set");
        co_return Response::error(
            "No WireGuard configuration set. Please set config first using SetConfig command.");
    }
    if (co_await vpn_.is_running()) {
        log::debug(kHandlerTarget, "Connect: already running, skipping");
        co_return Response::success();
    }
    log::debug(kHandlerTarget, "Connect: starting VPN connection...");
    std::expected<void, std::string> started = co_await vpn_.start_vpn();
    if (!started) {
        log::error(kHandlerTarget, "Failed to start VPN connection: {}", started.error());
        co_return Response::error("Failed to start VPN: " + started.error());
    }
    {
        auto state = co_await state_.write();
        state->auto_connect = true;
        co_await save(*state);
    }
    log::debug(kHandlerTarget, "Connect: VPN started successfully");
    co_return Response::success();
}

asio::awaitable<Response> CommandHandler::reconnect_for_settings() {
    if (!co_await vpn_.is_running()) co_return Response::success();
    std::optional<transport::VpnConfig> saved;
    {
        auto state = co_await state_.read();
        saved = state->last_config;
    }
    if (!saved) co_return Response::success();

    log::debug(kHandlerTarget, "Reconnecting to apply updated settings...");
    std::expected<void, std::string> stopped = co_await vpn_.stop_vpn();
    if (!stopped) {
        log::warn(kHandlerTarget, "Failed to stop VPN for settings reconnect: {}", stopped.error());
        co_return Response::error("Failed to reconnect: " + stopped.error());
    }
    auto executor = co_await asio::this_coro::executor;
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) {
            asio::steady_timer pause(executor, kSettingsReconnectPause);
            co_await pause.async_wait(asio::use_awaitable);
        }
        transport::VpnConfig copy = *saved;
        Response applied = co_await apply_config(std::move(copy));
        if (applied.is_success()) co_return co_await handle_connect();
        if (attempt >= kSettingsReconnectAttempts) co_return applied;
        log::debug(kHandlerTarget, "Reconnect attempt {} failed, retrying...", attempt);
    }
}

}  // namespace qorb::daemon

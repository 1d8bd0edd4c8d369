// SetConfig, Connect and the reconnect that applies a changed DNS-filter or local-network
// choice to a running tunnel.
#include <algorithm>

#include "common/log.hpp"
#include "common/routes.hpp"
#include "daemon/src/handler.hpp"

namespace qorb::daemon {

using transport::Response;

namespace {

// The routes appended to a list that does not already cover all traffic.
std::vector<std::string> appended_routes(bool allow_local_network) {
    std::vector<std::string> routes;
    if (allow_local_network) {
        routes.assign(common::ALLOW_LOCAL_NETWORK_ROUTES.begin(),
                      common::ALLOW_LOCAL_NETWORK_ROUTES.end());
        routes.emplace_back(kFilterDnsRoute);
        routes.insert(routes.end(), common::ALLOW_LOCAL_NETWORK_IPV6_ROUTES.begin(),
                      common::ALLOW_LOCAL_NETWORK_IPV6_ROUTES.end());
    } else {
        // Without local network, both default routes send all IPv4 and IPv6 traffic through the
        // tunnel.
        routes = {"0.0.0.0/0", "::/0", std::string(kFilterDnsRoute)};
    }
    return routes;
}

// True when routes were appended.
bool complete_routes(std::vector<std::string>& allowed_ips, bool allow_local_network) {
    // A list holding any of the markers already says where all traffic goes; it is left as given.
    const auto& markers = common::COMPLETE_ROUTE_MARKERS;
    // Matching is exact string equality against the marker texts. A route written in any other
    // form counts as incomplete, and the routes are appended.
    bool complete = std::any_of(allowed_ips.begin(), allowed_ips.end(), [&](const std::string& r) {
        return std::find(markers.begin(), markers.end(), r) != markers.end();
    });
    // Returning false leaves FilledParts.routes unset, so without_filled_parts later leaves this
    // list alone.
    if (complete) return false;
    std::vector<std::string> added = appended_routes(allow_local_network);
    allowed_ips.insert(allowed_ips.end(), added.begin(), added.end());
    return true;
}

}  // namespace

common::IpAddr filter_dns_server(const transport::DnsFilters& f) {
    unsigned mask = (f.ads ? 1u : 0u) | (f.trackers ? 2u : 0u) | (f.malware ? 4u : 0u) |
                    (f.adult ? 8u : 0u) | (f.gambling ? 16u : 0u) | (f.social ? 32u : 0u);
    return common::IpAddr::v4({10, 255, 255, static_cast<std::uint8_t>(mask)});
}

std::expected<transport::VpnConfig, std::string> complete_config(
    transport::VpnConfig config, const std::optional<std::string>& stored_private_key,
    const transport::DnsFilters& filters, bool allow_local_network, FilledParts* filled) {
    // A key sent in the request wins. Only an empty one is replaced by the stored key, which then
    // also goes into the saved configuration.
    if (config.private_key.empty()) {
        if (!stored_private_key)
            return std::unexpected(
                std::string("No private key provided and none stored in daemon"));
        config.private_key = *stored_private_key;
    }
    FilledParts parts;
    // DNS is filled only when the caller gave none; servers the caller chose are kept and the
    // filter address is not added.
    parts.dns = config.dns.empty();
    if (parts.dns) config.dns.push_back(filter_dns_server(filters));
    parts.routes = complete_routes(config.allowed_ips, allow_local_network);
    // This is reached only on success, so a failed completion leaves *filled untouched.
    if (filled) *filled = parts;
    return config;
}

transport::VpnConfig without_filled_parts(transport::VpnConfig config, const FilledParts& filled) {
    // Clearing the whole list fits because filled.dns means the list held only the one entry added
    // here.
    if (filled.dns) config.dns.clear();
    if (filled.routes) {
        // Whichever of the two lists was appended; the other cannot end the list, as their
        // last entries differ.
        for (bool local : {false, true}) {
            std::vector<std::string> tail = appended_routes(local);
            auto& routes = config.allowed_ips;
            if (routes.size() >= tail.size() &&
                std::equal(tail.begin(), tail.end(), routes.end() - std::ssize(tail))) {
                routes.erase(routes.end() - std::ssize(tail), routes.end());
                break;
            }
        }
    }
    return config;
}

asio::awaitable<Response> CommandHandler::apply_config(transport::VpnConfig config) {
    std::expected<transport::VpnConfig, std::string> completed;
    FilledParts filled;
    {
        // The read lock is held only for completion. The tunnel config is built and validated with
        // no lock held.
        auto state = co_await state_.read();
        completed = complete_config(std::move(config), state->private_key, state->dns_filters,
                                    state->allow_local_network, &filled);
    }
    if (!completed) co_return Response::error(completed.error());
    tunnel::TunnelConfig tunnel = to_tunnel_config(*completed);
    // Validated before it is saved: a refused configuration must not replace the one the next
    // start reconnects.
    if (auto valid = tunnel::validate_tunnel_config(tunnel); !valid)
        co_return Response::error(valid.error().text());
    {
        auto state = co_await state_.write();
        // The completed config and the record of what was filled are saved together, so a later
        // reconnect can strip exactly the filled parts.
        state->last_config = *completed;
        state->last_config_filled = filled;
        co_await save(*state);
    }
    // The holder receives the config only after it has been saved; the holder's error text is
    // returned as it is.
    std::expected<void, std::string> stored = co_await vpn_.set_config(std::move(tunnel));
    if (!stored) co_return Response::error(stored.error());
    co_return Response::success();
}

asio::awaitable<Response> CommandHandler::handle_connect() {
    // Held across the checks and the start, so another Connect or Disconnect cannot change whether
    // the tunnel runs between is_running and start_vpn.
    runtime::LockGuard command = co_await connection_commands_.lock();
    if (!co_await vpn_.get_config()) {
        log::debug(kHandlerTarget, "Connect: no config set");
        co_return Response::error(
            "No WireGuard configuration set. Please set config first using SetConfig command.");
    }
    // Already running counts as success and leaves auto_connect unchanged.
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
        // auto_connect is set only after a successful start, so a failed Connect does not mark the
        // tunnel for reconnecting at the next start.
        auto state = co_await state_.write();
        state->auto_connect = true;
        co_await save(*state);
    }
    log::debug(kHandlerTarget, "Connect: VPN started successfully");
    co_return Response::success();
}

asio::awaitable<Response> CommandHandler::reconnect_for_settings() {
    // When no tunnel runs, the saved settings take effect only the next time a configuration is
    // completed.
    if (!co_await vpn_.is_running()) co_return Response::success();
    std::optional<transport::VpnConfig> saved;
    {
        auto state = co_await state_.read();
        saved = state->last_config;
        // What the service filled in came from the settings that just changed: take it out,
        // so that apply_config fills it in afresh. What the caller gave stays as given.
        if (saved && state->last_config_filled)
            saved = without_filled_parts(std::move(*saved), *state->last_config_filled);
    }
    if (!saved) co_return Response::success();

    log::debug(kHandlerTarget, "Reconnecting to apply updated settings...");
    // The tunnel is stopped before the changed config is applied. If the stop fails, the error is
    // returned without applying anything.
    std::expected<void, std::string> stopped = co_await vpn_.stop_vpn();
    if (!stopped) {
        log::warn(kHandlerTarget, "Failed to stop VPN for settings reconnect: {}", stopped.error());
        co_return Response::error("Failed to reconnect: " + stopped.error());
    }
    auto executor = co_await asio::this_coro::executor;
    // Up to three applications (kSettingsReconnectAttempts), with a 100 ms pause before each
    // retry. The first success goes straight to handle_connect, whose answer is returned without a
    // retry. After the third failure, that attempt's error is returned.
    for (int attempt = 1;; ++attempt) {
        if (attempt > 1) {
            asio::steady_timer pause(executor, kSettingsReconnectPause);
            co_await pause.async_wait(asio::use_awaitable);
        }
        // Each attempt gets a fresh copy, because apply_config takes its argument by value and
        // moves from it.
        transport::VpnConfig copy = *saved;
        Response applied = co_await apply_config(std::move(copy));
        if (applied.is_success()) co_return co_await handle_connect();
        if (attempt >= kSettingsReconnectAttempts) co_return applied;
        log::debug(kHandlerTarget, "Reconnect attempt {} failed, retrying...", attempt);
    }
}

}  // namespace qorb::daemon

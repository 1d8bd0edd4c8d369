// Routes and interface addresses through `route` and `ifconfig`.
//
// Inside these coroutines every argument list is built in a named local before it is
// awaited: g++ 12 may destroy a braced temporary in a co_await expression twice.

#include <fmt/format.h>

#include "common/ip.hpp"
#include "common/log.hpp"
#include "daemon/src/tunnel/platform/network.hpp"
#include "runtime/async_lock.hpp"

namespace qorb::daemon::tunnel::platform {
namespace {

bool contains(std::string_view text, std::string_view word) {
    return text.find(word) != std::string_view::npos;
}

// A route that is already there is as good as one just added. macOS says "File exists" for
// most tables and "already in table" for some.
bool route_exists(std::string_view err) {
    return contains(err, "File exists") || contains(err, "already in table");
}

// Allowed IPs come from the client unchecked and reach a root `route` as an argument: only an
// address or an address range may, so that nothing is read as one of its options or as a
// host name to resolve.
bool route_destination_ok(std::string_view destination) {
    return common::Cidr::parse(destination) || common::IpAddr::parse(destination);
}

process::Invocation route(std::vector<std::string> args) {
    return {"route", std::move(args)};
}

// Network changes run one at a time across the whole service, whichever task asks: two
// teardowns racing each other must not interleave their commands.
runtime::AsyncMutex& one_command_at_a_time() {
    static runtime::AsyncMutex lock;
    return lock;
}

}  // namespace

NetworkSetup::NetworkSetup(process::Runner& runner, std::filesystem::path root)
    : runner_(runner), root_(std::move(root)) {}

asio::awaitable<std::expected<process::Output, PlatformError>> NetworkSetup::run(
    process::Invocation inv) {
    const std::string program = inv.program;
    runtime::LockGuard serial = co_await one_command_at_a_time().lock();
    auto out = co_await runner_.run_async(std::move(inv));
    serial.unlock();
    if (!out) co_return std::unexpected(PlatformError::io(std::move(out.error())));
    out->out = lossy_utf8(out->out);
    out->err = lossy_utf8(out->err);
    out->err = process::failure_reason(program, *out);
    co_return std::move(*out);
}

asio::awaitable<std::expected<bool, PlatformError>> NetworkSetup::protect_endpoint(
    std::string endpoint) {
    auto host = endpoint_host(endpoint);
    if (!host) co_return std::unexpected(std::move(host.error()));
    log::info(kLogTarget, "Protecting endpoint {} from VPN routing", *host);
    const std::string flag(family_flag(*host));

    auto query = route({"-n", "get", flag, *host});
    auto got = co_await run(std::move(query));
    if (!got) co_return std::unexpected(std::move(got.error()));
    if (got->status != 0)
        co_return std::unexpected(PlatformError::endpoint_protection(
            fmt::format("Could not get route for endpoint {}", *host)));
    auto info = parse_route_info(got->out);
    if (!info) {
        log::debug(kLogTarget, "Route info: {}", got->out);
        co_return std::unexpected(PlatformError::endpoint_protection(fmt::format(
            "Could not parse gateway/interface from route info for endpoint {}", *host)));
    }

    auto add = route({"add", flag, *host, info->gateway});
    auto added = co_await run(std::move(add));
    if (!added) co_return std::unexpected(std::move(added.error()));
    // A host route left behind by an earlier attempt that failed later on is the route we
    // want; refusing it would make every later connect fail.
    if (added->status != 0 && !route_exists(added->err))
        co_return std::unexpected(PlatformError::endpoint_protection(
            fmt::format("Failed to add endpoint protection route: {}", trimmed(added->err))));
    log::info(kLogTarget, "Endpoint {} protected via {} ({})", *host, info->gateway,
              info->interface);
    co_return added->status == 0;
}

NetworkSetup::Result NetworkSetup::remove_endpoint_protection(std::string endpoint) {
    auto host = endpoint_host(endpoint);
    if (!host) co_return std::unexpected(std::move(host.error()));
    auto del = route({"delete", std::string(family_flag(*host)), *host});
    auto out = co_await run(std::move(del));
    if (!out) co_return std::unexpected(std::move(out.error()));
    if (out->status == 0)
        log::info(kLogTarget, "Removed endpoint protection for {}", *host);
    else
        log::debug(kLogTarget, "Could not remove endpoint route (may not exist)");
    co_return std::expected<void, PlatformError>{};
}

NetworkSetup::Result NetworkSetup::add_route(std::string interface, std::string destination,
                                             std::vector<std::string>& added) {
    log::info(kLogTarget, "Adding route for {} through {}", destination, interface);
    if (!route_destination_ok(destination)) {
        log::error(kLogTarget, "Failed to add route {}: {}", destination, common::kInvalidCidrText);
        co_return std::unexpected(PlatformError::command_failed(
            fmt::format("Failed to add route {}: {}", destination, common::kInvalidCidrText)));
    }
    auto add =
        route({"add", std::string(family_flag(destination)), destination, "-interface", interface});
    auto out = co_await run(std::move(add));
    if (!out) co_return std::unexpected(std::move(out.error()));
    if (out->status == 0) {
        log::info(kLogTarget, "Successfully added route {} through {}", destination, interface);
    } else if (route_exists(out->err)) {
        log::debug(kLogTarget, "Route {} already exists (OK)", destination);
    } else {
        log::error(kLogTarget, "Failed to add route {}: {}", destination, out->err);
        co_return std::unexpected(PlatformError::command_failed(
            fmt::format("Failed to add route {}: {}", destination, trimmed(out->err))));
    }
    added.push_back(std::move(destination));
    co_return std::expected<void, PlatformError>{};
}

NetworkSetup::Result NetworkSetup::delete_route(std::string destination) {
    if (!route_destination_ok(destination)) {
        // add_route never lets such a destination into the table.
        log::debug(kLogTarget, "Route {} not in table (already deleted or never existed)",
                   destination);
        co_return std::expected<void, PlatformError>{};
    }
    auto del = route({"delete", std::string(family_flag(destination)), destination});
    auto out = co_await run(std::move(del));
    if (!out) co_return std::unexpected(std::move(out.error()));
    const std::string& err = out->err;
    if (out->status == 0) {
        log::info(kLogTarget, "Deleted route {}", destination);
    } else if (contains(err, "not in table") || contains(err, "No such process")) {
        log::debug(kLogTarget, "Route {} not in table (already deleted or never existed)",
                   destination);
    } else if (contains(err, "Permission denied") || contains(err, "Operation not permitted")) {
        log::error(kLogTarget, "Permission denied deleting route {}: {}", destination, err);
        co_return std::unexpected(PlatformError::command_failed(
            fmt::format("Permission denied deleting route {}: {}", destination, trimmed(err))));
    } else {
        log::warn(kLogTarget, "Could not delete route {}: {}", destination, err);
    }
    co_return std::expected<void, PlatformError>{};
}

NetworkSetup::Result NetworkSetup::setup_routes(std::string interface,
                                                std::vector<std::string> allowed_ips) {
    std::vector<std::string> added;
    std::optional<PlatformError> failure;
    for (const auto& entry : allowed_ips) {
        auto destinations = route_destinations(entry);
        for (auto& destination : destinations) {
            auto r = co_await add_route(interface, std::move(destination), added);
            if (!r) {
                failure = std::move(r.error());
                break;
            }
        }
        if (failure) break;
    }
    if (!failure) co_return std::expected<void, PlatformError>{};

    log::warn(kLogTarget, "Route setup failed, cleaning up {} added routes", added.size());
    for (auto& destination : added) {
        // Best effort: the failure that started the clean-up is the one reported.
        auto ignored = co_await delete_route(std::move(destination));
        (void)ignored;
    }
    co_return std::unexpected(std::move(*failure));
}

NetworkSetup::Result NetworkSetup::teardown_routes(std::string interface,
                                                   std::vector<std::string> allowed_ips) {
    for (const auto& entry : allowed_ips) {
        auto destinations = route_destinations(entry);
        for (auto& destination : destinations) {
            auto r = co_await delete_route(std::move(destination));
            if (!r) co_return std::unexpected(std::move(r.error()));
        }
    }
    log::info(kLogTarget, "Routes torn down for {}", interface);
    co_return std::expected<void, PlatformError>{};
}

NetworkSetup::Result NetworkSetup::configure_ipv6_address(std::string interface,
                                                          std::string address,
                                                          std::uint8_t prefix) {
    log::info(kLogTarget, "Configuring IPv6 on {}: {}/{}", interface, address, prefix);
    process::Invocation inv{"ifconfig",
                            {interface, "inet6", fmt::format("{}/{}", address, prefix)}};
    auto out = co_await run(std::move(inv));
    if (!out) co_return std::unexpected(std::move(out.error()));
    if (out->status != 0)
        co_return std::unexpected(PlatformError::command_failed(
            fmt::format("Failed to configure IPv6 address: {}", out->err)));
    log::info(kLogTarget, "IPv6 configured successfully on {}", interface);
    co_return std::expected<void, PlatformError>{};
}

}  // namespace qorb::daemon::tunnel::platform

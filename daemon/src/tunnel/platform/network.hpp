#pragma once
// The host's network configuration for a tunnel: the route that keeps the tunnel's own UDP
// traffic off the tunnel, the routes of the allowed IP ranges, IPv6 addresses on the utun
// interface, and resolver DNS.
//
// The service changes the host's network only here, by running the macOS programs `route`,
// `ifconfig`, `scutil`, `dscacheutil` and `killall` (one at a time, their ends awaited on the
// runtime) and by writing the resolver file "/etc/resolver/qorb". A failed `route` run is judged
// only by fixed words in its standard error, never by its exit code. The standard error the
// operations read and quote is the run's reason (process::failure_reason): a tool that a signal
// ended is named as such, not quoted with an empty reason.
#include <asio.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/src/tunnel/config.hpp"
#include "platform/process/process.hpp"

namespace qorb::daemon::tunnel::platform {

inline constexpr std::string_view kLogTarget = "qorb_daemon::wireguard::platform::macos";

// Relative to the file-system root the set-up is given ("/" in the service).
inline constexpr std::string_view kResolverDir = "etc/resolver";
inline constexpr std::string_view kResolverFileName = "qorb";

// ---- Pure text helpers --------------------------------------------------------------------

// "-inet6" when the address text contains ":", otherwise "-inet".
std::string_view family_flag(std::string_view address);

// The host of "1.2.3.4:51820" or "[fd00::1]:51820"; the port is not examined.
std::expected<std::string, PlatformError> endpoint_host(std::string_view endpoint);

// The destinations `route` is given for one allowed-IP entry: the default routes in halves
// (so that they win over the system's default route without replacing it), anything else as
// written.
std::vector<std::string> route_destinations(std::string_view allowed_ip);

struct RouteInfo {
    std::string gateway;
    std::string interface;

    bool operator==(const RouteInfo&) const = default;
};

// The "gateway:" and "interface:" lines of `route -n get`; nothing when either is missing.
std::optional<RouteInfo> parse_route_info(std::string_view output);

// One "nameserver X\n" line per server, in order; empty for no servers.
std::string resolver_file_content(const std::vector<std::string>& servers);

// The resolver file answers only for its own domain. The tunnel's servers become the
// system's resolvers through the system configuration store: a DNS entry of our own service
// whose empty match domain matches every name, set with `scutil` while the tunnel is up.
inline constexpr std::string_view kDnsStoreKey = "State:/Network/Service/net.qorb.daemon/DNS";
// `scutil` standard input that sets the entry to the given servers, and that removes it.
std::string dns_store_set_input(const std::vector<std::string>& servers);
std::string dns_store_remove_input();

// Without leading and trailing ASCII white space (a command's error output in a message).
std::string trimmed(std::string_view text);

// Command output as text: invalid UTF-8 sequences become U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// ---- Operations ---------------------------------------------------------------------------

class NetworkSetup {
  public:
    using Result = asio::awaitable<std::expected<void, PlatformError>>;

    // `root` relocates the resolver directory; the service passes "/".
    explicit NetworkSetup(process::Runner& runner = process::default_runner(),
                          std::filesystem::path root = "/");

    // A host route to the endpoint through the current gateway, so that the tunnel routes
    // added afterwards never capture the tunnel's own datagrams. True when this call added
    // it, false when it was in the table already.
    asio::awaitable<std::expected<bool, PlatformError>> protect_endpoint(std::string endpoint);
    // Never fails for a missing route: the route may never have been added.
    Result remove_endpoint_protection(std::string endpoint);

    // Appends the destination to `added` when the route is in place afterwards, whether this
    // call added it or it was there already.
    Result add_route(std::string interface, std::string destination,
                     std::vector<std::string>& added);
    // A route that is not in the table counts as deleted; only a refusal of permission fails.
    Result delete_route(std::string destination);
    // All or nothing: on a failure the routes added so far are deleted again.
    Result setup_routes(std::string interface, std::vector<std::string> allowed_ips);
    // Stops at the first failure.
    Result teardown_routes(std::string interface, std::vector<std::string> allowed_ips);

    Result configure_ipv6_address(std::string interface, std::string address, std::uint8_t prefix);

    // Replaces the resolver file with the given servers (checked as IP addresses first) and
    // makes them the system's resolvers.
    Result setup_dns(std::vector<std::string> servers);
    // Gives the system its own resolvers back, removes the resolver file if there is one, and
    // flushes the caches either way.
    Result teardown_dns();
    // Never fails.
    asio::awaitable<void> flush_dns_cache();

    std::filesystem::path resolver_file() const;

  private:
    asio::awaitable<std::expected<process::Output, PlatformError>> run(process::Invocation inv);
    // `action` ("set", "remove") names what failed in the error.
    Result run_scutil(std::string input, std::string_view action);

    process::Runner& runner_;
    std::filesystem::path root_;
};

}  // namespace qorb::daemon::tunnel::platform

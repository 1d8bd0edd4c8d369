// The text side of the network set-up: what the commands are given and how their output
// is read.
#include <fmt/format.h>

#include "common/utf8.hpp"
#include "daemon/src/tunnel/platform/network.hpp"

namespace qorb::daemon::tunnel::platform {
namespace {

constexpr std::string_view kSpace = " \t\n\r\f\v";

// Returns a view into `s`, so the caller's text must outlive it; empty or all-white-space input
// gives an empty view.
std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    // The length spans the first to the last non-space character: for "  ab " first is 2 and the
    // last is 3, so the length is 2 and the result is "ab".
    return s.substr(first, s.find_last_not_of(kSpace) - first + 1);
}

// The value of the first line that reads "key: value" after trimming. Everything after the
// first ":" belongs to the value: an IPv6 gateway such as "fe80::1%en0" holds colons itself.
std::optional<std::string> line_value(std::string_view output, std::string_view key) {
    // The last line is read even without a trailing "\n": `find` then gives npos, and `substr`
    // takes the whole rest.
    while (!output.empty()) {
        const auto eol = output.find('\n');
        const std::string_view line = trim(output.substr(0, eol));
        output = eol == std::string_view::npos ? std::string_view{} : output.substr(eol + 1);
        if (line.starts_with(key) && line.substr(key.size()).starts_with(':'))
            return std::string(trim(line.substr(key.size() + 1)));
    }
    return std::nullopt;
}

}  // namespace

std::string_view family_flag(std::string_view address) {
    return address.find(':') != std::string_view::npos ? "-inet6" : "-inet";
}

std::expected<std::string, PlatformError> endpoint_host(std::string_view endpoint) {
    // "[fd00::1]:51820" gives "fd00::1": the bracket form is checked first, because its host holds
    // colons itself.
    if (endpoint.starts_with('[')) {
        const auto close = endpoint.find(']');
        if (close == std::string_view::npos)
            return std::unexpected(PlatformError::invalid_endpoint(std::string(endpoint)));
        return std::string(endpoint.substr(1, close - 1));
    }
    const auto colon = endpoint.find(':');
    if (colon == std::string_view::npos)
        return std::unexpected(PlatformError::invalid_endpoint(std::string(endpoint)));
    return std::string(endpoint.substr(0, colon));
}

std::vector<std::string> route_destinations(std::string_view allowed_ip) {
    // Each /1 half is more specific than the system's /0 default, so it wins the longest-prefix
    // match while the default stays in the table.
    if (allowed_ip == "0.0.0.0/0") return {"0.0.0.0/1", "128.0.0.0/1"};
    if (allowed_ip == "::/0") return {"::/1", "8000::/1"};
    return {std::string(allowed_ip)};
}

std::optional<RouteInfo> parse_route_info(std::string_view output) {
    auto gateway = line_value(output, "gateway");
    auto interface = line_value(output, "interface");
    if (!gateway || !interface) return std::nullopt;
    // Unlike the gateway, an interface name ends at the next ":".
    interface = std::string(trim(std::string_view(*interface).substr(0, interface->find(':'))));
    return RouteInfo{std::move(*gateway), std::move(*interface)};
}

std::string resolver_file_content(const std::vector<std::string>& servers) {
    std::string content;
    for (const auto& server : servers) content += fmt::format("nameserver {}\n", server);
    return content;
}

std::string dns_store_set_input(const std::vector<std::string>& servers) {
    std::string servers_text;
    for (const auto& server : servers) servers_text += " " + server;
    return fmt::format(
        "d.init\n"
        "d.add ServerAddresses *{}\n"
        "d.add SupplementalMatchDomains * \"\"\n"
        "set {}\n"
        "quit\n",
        servers_text, kDnsStoreKey);
}

std::string dns_store_remove_input() {
    return fmt::format("remove {}\nquit\n", kDnsStoreKey);
}

std::string trimmed(std::string_view text) {
    return std::string(trim(text));
}

std::string lossy_utf8(std::string_view bytes) {
    return common::lossy_utf8(bytes);
}

}  // namespace qorb::daemon::tunnel::platform

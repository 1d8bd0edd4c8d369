#pragma once
// JSON forms of the two IPC values that also travel as JSON: `VpnConfig` (command arguments
// from the front-end, the service's state file) and `DnsFilters`.
//
// VpnConfig: {"private_key", "public_key", "preshared_key", "endpoint": "1.2.3.4:51820" or
// "[v6]:port", "addresses": [...], "allowed_ips": [...], "dns": ["1.1.1.1"], "mtu": 1420,
// "keepalive": 25 or null}; also accepted as an array of the nine values in that order.
// DnsFilters: {"ads": bool, ...} with missing flags false; also an array of up to six flags.
#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "transport/messages.hpp"

namespace qorb::transport {

nlohmann::ordered_json to_json(const VpnConfig& config);
nlohmann::ordered_json to_json(const DnsFilters& filters);

// From a parsed document (common/json.hpp parse_strict refuses repeated keys).
std::expected<VpnConfig, std::string> vpn_config_from_json(const nlohmann::json& value);
std::expected<DnsFilters, std::string> dns_filters_from_json(const nlohmann::json& value);

// Parse strictly, then read.
std::expected<VpnConfig, std::string> parse_vpn_config(std::string_view text);
std::expected<DnsFilters, std::string> parse_dns_filters(std::string_view text);

}  // namespace qorb::transport

#pragma once
// Every public IPv4 block: all of 1.0.0.0–223.255.255.255 but 10.0.0.0/8, 172.16.0.0/12 and
// 192.168.0.0/16. Routed through the tunnel in place of the default route when the user lets
// local-network traffic bypass it; the order is the order the routes are added in.
#include <array>
#include <string_view>

namespace qorb::common {

inline constexpr std::array<std::string_view, 32> ALLOW_LOCAL_NETWORK_ROUTES = {
    "1.0.0.0/8",      "2.0.0.0/7",      "4.0.0.0/6",      "8.0.0.0/7",      "11.0.0.0/8",
    "12.0.0.0/6",     "16.0.0.0/4",     "32.0.0.0/3",     "64.0.0.0/2",     "128.0.0.0/3",
    "160.0.0.0/5",    "168.0.0.0/6",    "172.0.0.0/12",   "172.32.0.0/11",  "172.64.0.0/10",
    "172.128.0.0/9",  "173.0.0.0/8",    "174.0.0.0/7",    "176.0.0.0/4",    "192.0.0.0/9",
    "192.128.0.0/11", "192.160.0.0/13", "192.169.0.0/16", "192.170.0.0/15", "192.172.0.0/14",
    "192.176.0.0/12", "192.192.0.0/10", "193.0.0.0/8",    "194.0.0.0/7",    "196.0.0.0/6",
    "200.0.0.0/5",    "208.0.0.0/4",
};

}  // namespace qorb::common

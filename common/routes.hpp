#pragma once
// The route lists the service completes a server's AllowedIPs with: COMPLETE_ROUTE_MARKERS,
// ALLOW_LOCAL_NETWORK_ROUTES (every public IPv4 block: all of 1.0.0.0–223.255.255.255 but
// 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16, in the order the routes are added in) and
// ALLOW_LOCAL_NETWORK_IPV6_ROUTES. They are written once, in frontend/lib/service_routes.js,
// because the page explains them to the user from the same lists; the build turns each list
// there into a constant of the same name here (common/CMakeLists.txt).
#include "common/service_routes.generated.hpp"

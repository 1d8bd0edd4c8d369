#pragma once
// The tunnel subsystem as the rest of the service sees it: configuration and its
// validation, the connection record with connect/disconnect/get_state, and the statistics
// the status reply is built from.
#include "daemon/src/wireguard/config.hpp"      // IWYU pragma: export
#include "daemon/src/wireguard/connection.hpp"  // IWYU pragma: export
#include "daemon/src/wireguard/stats.hpp"       // IWYU pragma: export

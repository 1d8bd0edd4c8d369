/*
 * Builds one Wiring from the VPN, OTA and speed-test contributions in turn; a task name set twice
 * keeps the later command.
 */
#include "app/src/shell/wiring.hpp"

namespace qorb::app::shell {

Wiring wire_all(const Services& services) {
    Wiring wiring;
    wire_vpn(wiring, services);
    wire_ota(wiring, services);
    wire_speedtest(wiring, services);
    return wiring;
}

}  // namespace qorb::app::shell

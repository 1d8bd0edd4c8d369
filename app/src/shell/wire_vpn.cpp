// What app/src/vpn contributes to the application (see wiring.hpp). Owned by that library.
#include "app/src/shell/wiring.hpp"

namespace qorb::app::shell {

void wire_vpn(Wiring&, const Services&) {}

}  // namespace qorb::app::shell

// What app/src/ota contributes to the application (see wiring.hpp). Owned by that library.
#include "app/src/shell/wiring.hpp"

namespace qorb::app::shell {

void wire_ota(Wiring&, const Services&) {}

}  // namespace qorb::app::shell

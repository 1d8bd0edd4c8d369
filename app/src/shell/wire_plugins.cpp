// The page's plug-in services (see wiring.hpp). Owned by platform/webview/plugins.
#include "app/src/shell/wiring.hpp"

namespace qorb::app::shell {

void wire_plugins(PluginServices&, const Services&) {}

}  // namespace qorb::app::shell

#pragma once
// The bodies of the inline commands: the service probes, the crash-reporting setting, the
// version, the tray and window commands and the window mode. They never fail on their own:
// only an argument that does not decode rejects the call, before anything changes.
#include "app/src/shell/dispatcher.hpp"
#include "app/src/shell/tray.hpp"
#include "common/paths.hpp"

namespace qorb::app::shell {

// `tray` outlives the table; `paths` relocates the service's files for tests.
InlineCommands inline_commands(Tray& tray, common::Paths paths = {});

}  // namespace qorb::app::shell

// Private file-system views for tests that run the real service binary.
#pragma once

#include <string>

#include "common/testing/temp_dir.hpp"

namespace qorb::testkit {

using TempDir = qorb::testing::TempDir;

// tests/tools/qorb-sandbox ROOT COMMAND...: runs COMMAND in a private mount namespace in which
// the service's fixed locations exist (as folders of ROOT), even on a host that has none of
// them; a test may mount its own tmpfs over any of them there.
inline std::string sandbox_script() {
    return QORB_SOURCE_DIR "/tests/tools/qorb-sandbox";
}

}  // namespace qorb::testkit

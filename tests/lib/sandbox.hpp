// Private file-system views for tests that run the real service binary.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace qorb::testkit {

// A fresh directory under /tmp, removed with everything in it at the end of the scope.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        char tmpl[] = "/tmp/qorb-test-XXXXXX";
        if (::mkdtemp(tmpl)) path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

// tests/tools/qorb-sandbox ROOT COMMAND...: runs COMMAND in a private mount namespace in which
// the service's fixed locations exist (as folders of ROOT), even on a host that has none of
// them; a test may mount its own tmpfs over any of them there.
inline std::string sandbox_script() {
    return QORB_SOURCE_DIR "/tests/tools/qorb-sandbox";
}

}  // namespace qorb::testkit

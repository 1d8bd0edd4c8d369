#pragma once
// A fresh folder for one test, removed with everything in it at the end of the scope.
#include <stdlib.h>

#include <filesystem>

namespace qorb::testing {

struct TempDir {
    std::filesystem::path path;  // empty when the folder could not be made
    TempDir() {
        char name[] = "/tmp/qorb-test-XXXXXX";
        if (::mkdtemp(name)) path = name;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
};

}  // namespace qorb::testing

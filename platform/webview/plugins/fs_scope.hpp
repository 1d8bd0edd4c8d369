#pragma once
// The directories the page's file-system commands may reach. A path is made absolute, its
// `.` and `..` folded and every symbolic link in it resolved before it is compared with the
// scope's (equally resolved) directories; a path whose last element is itself a symbolic link
// is refused, so nothing is ever reached through a link, whether or not its target exists.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace qorb::webview::plugins {

class FsScope {
  public:
    explicit FsScope(std::vector<std::filesystem::path> roots);

    // The resolved path inside the scope, or "forbidden path: PATH". Relative paths are
    // refused; the caller resolves them against a base directory first.
    std::expected<std::filesystem::path, std::string> resolve(const std::string& path) const;

  private:
    std::vector<std::filesystem::path> roots_;
};

}  // namespace qorb::webview::plugins

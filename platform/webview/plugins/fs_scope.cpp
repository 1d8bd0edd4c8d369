#include "platform/webview/plugins/fs_scope.hpp"

namespace qorb::webview::plugins {
namespace {

bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // a trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

FsScope::FsScope(std::vector<std::filesystem::path> roots) {
    for (auto& root : roots) {
        if (root.empty() || !root.is_absolute()) continue;
        std::error_code ec;
        auto resolved = std::filesystem::weakly_canonical(root, ec);
        roots_.push_back(ec ? root.lexically_normal() : resolved);
    }
}

std::expected<std::filesystem::path, std::string> FsScope::resolve(const std::string& text) const {
    const auto forbidden = [&text] { return std::unexpected("forbidden path: " + text); };
    if (text.empty() || text.find('\0') != std::string::npos) return forbidden();
    const std::filesystem::path path(text);
    if (!path.is_absolute()) return forbidden();
    std::error_code ec;
    // `..` is folded first: weakly_canonical leaves the part after the first missing element
    // unresolved, and "/tmp/missing/../link/x" must have its link resolved too.
    std::filesystem::path resolved = std::filesystem::weakly_canonical(path.lexically_normal(), ec);
    if (ec) return forbidden();
    // weakly_canonical keeps a dangling link as the last element; following it later would
    // create or read a file wherever it points.
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(resolved, ec)))
        return forbidden();
    for (const auto& root : roots_)
        if (inside(resolved, root)) return resolved;
    return forbidden();
}

}  // namespace qorb::webview::plugins

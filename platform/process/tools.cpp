/*
 * Chooses the directory a process takes its system tools from, checks that a tool and its
 * directory are root-owned and writable by root alone, and installs or removes a copy of the tool
 * set beside a program. tools_dir is fixed once from the running executable's path. Installing
 * copies its regular files through copy_program into a staging directory, then renames that into
 * place.
 */
#include "platform/process/tools.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/files.hpp"
#include "platform/process/executable.hpp"

namespace qorb::process {
namespace {

namespace fs = std::filesystem;

// Compares whole path components, so /a/build is not inside /a/b, nor is /a/build2 inside
// /a/build. A path equal to dir counts as inside.
bool is_inside(const fs::path& path, const fs::path& dir) {
    auto [d, p] = std::mismatch(dir.begin(), dir.end(), path.begin(), path.end());
    return d == dir.end();
}

std::string untrusted(const fs::path& path, std::string_view why) {
    return fmt::format("{} {}: a tool run as root must be owned by root and writable by root alone",
                       path.string(), why);
}

std::expected<void, std::string> check_owner_and_mode(const fs::path& path, bool directory) {
    struct stat st {};
    // lstat judges a link itself, so a link standing in for the tool or directory is refused by
    // the type check.
    if (::lstat(path.c_str(), &st) != 0)
        return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    if (directory ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        return std::unexpected(
            untrusted(path, directory ? "is not a directory" : "is not a regular file"));
    if (st.st_uid != 0) return std::unexpected(untrusted(path, "is not owned by root"));
    // Only the group and other write bits matter: the sticky bit gives no exemption, so 01777 is
    // refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(untrusted(path, "is writable by group or others"));
    return {};
}

fs::path beside(const fs::path& program) {
    return program.parent_path() / kInstalledToolsDirName;
}

}  // namespace

std::expected<void, std::string> copy_program(const fs::path& from, const fs::path& to) {
    auto failed = [&](const fs::path& at, int error = errno) {
        return std::unexpected(fmt::format("{}: {}", at.string(), std::strerror(error)));
    };
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return failed(from);
    // O_EXCL with O_NOFOLLOW fails if anything, a link included, already exists at `to`. Mode 0700
    // keeps the copy private until it is complete.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (out < 0) {
        auto error = failed(to);
        ::close(in);
        return error;
    }
    std::expected<void, std::string> result;
    char buf[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buf, sizeof buf);
        // An interrupted read is retried. Any other failure records its error and ends the loop,
        // as end of file does.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = failed(from);
        if (n <= 0) break;
        if (auto w = common::write_all(out, {buf, static_cast<std::size_t>(n)}); !w) {
            result = failed(to, w.error().value());
            break;
        }
    }
    // The mode is set only after every byte is written, and then synced. When several steps fail,
    // the first recorded error wins.
    if (result && ::fchmod(out, 0755) != 0) result = failed(to);
    if (result) {
        if (auto synced = common::full_sync(out); !synced)
            result = failed(to, synced.error().value());
    }
    if (::close(out) != 0 && result) result = failed(to);
    ::close(in);
    return result;
}

fs::path tools_dir_for(const fs::path& executable, const fs::path& build_tools) {
    // With build_tools /x/build/tools, the program /x/build/daemon/d gets /x/build/tools, and
    // /x/build2/d gets /x/build2/qorb-tools.
    if (is_inside(executable, build_tools.parent_path())) return build_tools;
    return beside(executable);
}

const fs::path& tools_dir() {
    static const fs::path dir = [] {
        std::error_code ec;
        const fs::path build_tools = fs::weakly_canonical(QORB_TOOLS_DIR, ec);
        // Without its own path a program cannot tell where it was installed; the root check
        // still guards whatever directory it then uses.
        const auto exe = current_executable();
        if (!exe) return fs::path(QORB_TOOLS_DIR);
        return tools_dir_for(*exe, build_tools);
    }();
    return dir;
}

std::expected<void, std::string> check_trusted_tool(const fs::path& dir, std::string_view name) {
    // The directory is checked first, so when both are at fault the directory is the one named.
    if (auto r = check_owner_and_mode(dir, true); !r) return r;
    return check_owner_and_mode(dir / std::string(name), false);
}

std::expected<void, std::string> install_tools_beside(const fs::path& program) {
    const fs::path dest = beside(program);
    std::error_code ec;
    // Copying into the set's own directory would delete the source. A missing dest reads as not
    // equivalent.
    if (fs::equivalent(tools_dir(), dest, ec)) return {};
    // Built aside and moved into place, so the installed program never sees half a set.
    const fs::path staging = dest.string() + ".tmp";
    // Leftovers of an earlier failed install are cleared, and mkdir then fails if anything
    // remains.
    fs::remove_all(staging, ec);
    if (::mkdir(staging.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("{}: {}", staging.string(), std::strerror(errno)));
    for (const auto& entry : fs::directory_iterator(tools_dir(), ec)) {
        if (!entry.is_regular_file()) continue;
        if (auto r = copy_program(entry.path(), staging / entry.path().filename()); !r) {
            fs::remove_all(staging, ec);
            return r;
        }
    }
    if (ec) return std::unexpected(fmt::format("{}: {}", tools_dir().string(), ec.message()));
    if (::chmod(staging.c_str(), 0755) != 0)
        return std::unexpected(fmt::format("{}: {}", staging.string(), std::strerror(errno)));
    // The old set goes first, because rename cannot replace a non-empty directory.
    fs::remove_all(dest, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", dest.string(), ec.message()));
    if (::rename(staging.c_str(), dest.c_str()) != 0)
        return std::unexpected(fmt::format("{}: {}", dest.string(), std::strerror(errno)));
    return {};
}

std::expected<void, std::string> remove_tools_beside(const fs::path& program) {
    std::error_code ec;
    fs::remove_all(beside(program), ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", beside(program).string(), ec.message()));
    return {};
}

}  // namespace qorb::process

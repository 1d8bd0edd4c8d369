#pragma once
// Installation and control of the service as a launchd job, and the inspecting modes
// (--status, --diagnose, --logs). Everything here is synchronous and waits for external
// programs one at a time; the mode entry points in modes.hpp run it on the blocking pool.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/paths.hpp"
#include "platform/process/process.hpp"

namespace qorb::daemon::install {

inline constexpr std::string_view kLogFile = "/var/log/qorb-daemon.log";

// What the installer works on. Production uses the fixed paths, the system runner and
// geteuid; unit tests relocate the paths under a root prefix and record the programs run.
struct InstallContext {
    common::Paths paths;
    process::Runner* runner = nullptr;  // nullptr: the process-wide default runner
    std::function<bool()> is_root;      // empty: geteuid() == 0
    std::string current_exe;            // empty: the running executable

    std::string log_file() const { return paths.root + std::string(kLogFile); }
    // The installed program's path with ".tmp" appended.
    std::string temp_binary_path() const { return paths.daemon_binary_path() + ".tmp"; }
    process::Runner& run() const;
    bool root() const;
};

// The launchd property list, 48 lines.
std::string plist_text(const common::Paths& paths, std::string_view log_file);

// sw_vers -productVersion output (trimmed) → supported? 10.15 and later are.
bool macos_version_supported(std::string_view version);

// Each returns the outermost error text only.
std::expected<void, std::string> install(const InstallContext& ctx);
std::expected<void, std::string> uninstall(const InstallContext& ctx);
std::expected<void, std::string> start_service(const InstallContext& ctx);
std::expected<void, std::string> stop_service(const InstallContext& ctx);

// Reports for standard output.
std::string status_report(const InstallContext& ctx);
std::string logs_report(const InstallContext& ctx);
// Writes each label before its check runs: a slow check shows what it is waiting for.
void run_diagnostics(const InstallContext& ctx, const std::function<void(std::string_view)>& out);

}  // namespace qorb::daemon::install

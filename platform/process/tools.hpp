#pragma once
// Where the system tools come from, and who may have written them.
//
// A program of the build tree takes its tools from the build's tools directory (the test
// kit's stand-ins). An installed program takes them from `kInstalledToolsDirName` beside
// itself, put there by the installation; it never reaches back into a build tree, which its
// owner can change and remove.
//
// A process running as root runs a tool only when the tools directory and the tool are owned
// by root and writable by nobody else: whoever can change them could otherwise run anything
// as root.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qorb::process {

inline constexpr std::string_view kInstalledToolsDirName = "qorb-tools";

// The tools directory of a program at `executable` (see above). `build_tools` is the build
// tree's tools directory; its parent is the build tree.
std::filesystem::path tools_dir_for(const std::filesystem::path& executable,
                                    const std::filesystem::path& build_tools);

// The tools directory of this process.
const std::filesystem::path& tools_dir();

// Succeeds when `dir` and the regular file `dir/name` are owned by root and not writable by
// group or others; otherwise the reason, naming the path at fault.
std::expected<void, std::string> check_trusted_tool(const std::filesystem::path& dir,
                                                    std::string_view name);

// Copies a program into a fresh file that nobody else can have prepared (no planted file or
// link is followed), mode 0755 whatever the source's bits are: the copy runs as root.
std::expected<void, std::string> copy_program(const std::filesystem::path& from,
                                              const std::filesystem::path& to);

// Copies this process's tools into `kInstalledToolsDirName` beside `program` (replacing what
// was there), owned by the caller (root when installing) with modes 0755. Nothing to do when
// that is already this process's tools directory.
std::expected<void, std::string> install_tools_beside(const std::filesystem::path& program);

// Removes the tools directory beside `program`, if any.
std::expected<void, std::string> remove_tools_beside(const std::filesystem::path& program);

}  // namespace qorb::process

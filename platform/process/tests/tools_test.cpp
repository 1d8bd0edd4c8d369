/*
 * Checks where a program finds its system tools, which tool files a root process accepts, and how
 * a tool set is installed beside a program and removed. The path cases are pure and need no files.
 * The trust and install cases build a root-owned temporary directory in SetUp, so they run only as
 * root and are skipped otherwise. Each trust case spoils one thing, compares the exact reason,
 * then restores the trusted state.
 */
#include "platform/process/tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/process/process.hpp"

namespace qorb::process {
namespace {

namespace fs = std::filesystem;

TEST(ToolsDir, BuildTreeProgramsUseTheBuildToolsAndInstalledOnesTheirOwn) {
    const fs::path build_tools = "/home/dev/qorb/build/tools";
    struct Case {
        fs::path executable;
        fs::path want;
    } cases[] = {
        {"/home/dev/qorb/build/daemon/qorb-daemon", build_tools},
        {"/home/dev/qorb/build/tests/e2e_road_test", build_tools},
        {"/usr/local/bin/qorb-daemon", "/usr/local/bin/qorb-tools"},
        {"/Applications/QORB.app/Contents/MacOS/qorb",
         "/Applications/QORB.app/Contents/MacOS/qorb-tools"},
        // A neighbour whose name merely starts like the build tree is not inside it.
        {"/home/dev/qorb/build2/qorb-daemon", "/home/dev/qorb/build2/qorb-tools"},
        {"/home/dev/qorb/qorb-daemon", "/home/dev/qorb/qorb-tools"},
    };
    // This is pure path logic: nothing is read from disk, so build_tools need not exist.
    for (const auto& c : cases)
        EXPECT_EQ(tools_dir_for(c.executable, build_tools), c.want) << c.executable;
    // A bare name resolves inside this process's own tools directory.
    EXPECT_EQ(system_tool("route"), tools_dir() / "route");
}

// Ownership can only be given away by root; without it the trusted case cannot be made.
class TrustedTool : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root-owned and foreign files";
        char tmpl[] = "/tmp/qorb-tools-XXXXXX";
        // mkdtemp creates the directory with mode 0700, and chmod to 0755 gives the trusted
        // starting state every case begins from.
        dir_ = ::mkdtemp(tmpl);
        ::chmod(dir_.c_str(), 0755);
        std::ofstream(dir_ / "route") << "#!/bin/sh\n";
        ::chmod((dir_ / "route").c_str(), 0755);
    }
    void TearDown() override {
        std::error_code ec;
        if (!dir_.empty()) fs::remove_all(dir_, ec);
    }
    fs::path dir_;
};

TEST_F(TrustedTool, OnlyRootOwnedFilesNobodyElseCanWrite) {
    const std::string tail =
        ": a tool run as root must be owned by root and writable by root alone";
    const fs::path tool = dir_ / "route";
    struct Case {
        const char* name;
        std::function<void()> spoil;
        std::string error;  // empty: trusted
    } cases[] = {
        {"root-owned 0755", [] {}, ""},
        {"read-only for everyone", [&] { ::chmod(tool.c_str(), 0555); }, ""},
        {"group-writable tool", [&] { ::chmod(tool.c_str(), 0775); },
         tool.string() + " is writable by group or others" + tail},
        {"world-writable tool", [&] { ::chmod(tool.c_str(), 0757); },
         tool.string() + " is writable by group or others" + tail},
        {"tool of another user", [&] { (void)::chown(tool.c_str(), 65534, 0); },
         tool.string() + " is not owned by root" + tail},
        {"group-writable directory", [&] { ::chmod(dir_.c_str(), 0775); },
         dir_.string() + " is writable by group or others" + tail},
        {"world-writable sticky directory", [&] { ::chmod(dir_.c_str(), 01777); },
         dir_.string() + " is writable by group or others" + tail},
        {"directory of another user", [&] { (void)::chown(dir_.c_str(), 65534, 65534); },
         dir_.string() + " is not owned by root" + tail},
        {"link to a tool elsewhere",
         [&] {
             fs::remove(tool);
             // The link is refused because the check looks at the link itself, not at what it
             // points to.
             fs::create_symlink("/bin/true", tool);
         },
         tool.string() + " is not a regular file" + tail},
        {"missing tool", [&] { fs::remove(tool); }, tool.string() + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one directory, so each relies on the trusted state restored at the end
        // of the previous one.
        c.spoil();
        auto r = check_trusted_tool(dir_, "route");
        EXPECT_EQ(r.has_value() ? "" : r.error(), c.error);
        // Back to the trusted state for the next case.
        (void)::chown(dir_.c_str(), 0, 0);
        ::chmod(dir_.c_str(), 0755);
        // The tool is deleted and rewritten rather than chowned back, which also undoes the link
        // and missing-tool cases.
        fs::remove(tool);
        std::ofstream(tool) << "#!/bin/sh\n";
        ::chmod(tool.c_str(), 0755);
    }
}

TEST_F(TrustedTool, InstalledBesideTheProgramAsRootOwnedCopies) {
    const fs::path program = dir_ / "bin/qorb-daemon";
    fs::create_directories(program.parent_path());
    // A stale set from an earlier installation, with a tool that no longer exists.
    fs::create_directories(dir_ / "bin/qorb-tools");
    std::ofstream(dir_ / "bin/qorb-tools/retired") << "old";
    // The install copies from tools_dir(), this build's real tools, not from dir_. The stale
    // directory must be replaced, not merged into.
    ASSERT_TRUE(install_tools_beside(program));
    const fs::path installed = dir_ / "bin/qorb-tools";
    std::size_t count = 0;
    // Each regular file of the source set must arrive with the same size, root ownership (the test
    // runs as root) and exactly mode 0755.
    for (const auto& entry : fs::directory_iterator(tools_dir())) {
        if (!entry.is_regular_file()) continue;
        ++count;
        const auto name = entry.path().filename().string();
        EXPECT_TRUE(check_trusted_tool(installed, name).has_value()) << name;
        EXPECT_EQ(fs::file_size(installed / name), entry.file_size()) << name;
        struct stat st {};
        ::stat((installed / name).c_str(), &st);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << name;
    }
    // With a count of zero the loop would have proved nothing.
    EXPECT_GT(count, 0u);
    EXPECT_FALSE(fs::exists(installed / "retired"));
    // The staging directory must be gone once it has been renamed into place.
    EXPECT_FALSE(fs::exists(dir_ / "bin/qorb-tools.tmp"));

    ASSERT_TRUE(remove_tools_beside(program));
    EXPECT_FALSE(fs::exists(installed));
    // Removing a directory that is already gone succeeds.
    EXPECT_TRUE(remove_tools_beside(program)) << "nothing left to remove is no failure";
}

}  // namespace
}  // namespace qorb::process

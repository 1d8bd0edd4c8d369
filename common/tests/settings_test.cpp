// Fixed paths under a relocated root, the installed/running checks, and the settings file.
#include "common/settings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "common/log.hpp"
#include "common/testing/log_capture.hpp"

namespace qorb::common {
namespace {

namespace fs = std::filesystem;

// Log lines of this process as "LEVEL target message", since the last call.
std::vector<std::string> take_log() {
    // The capture is static, so it lives for the whole test program, and each call returns only
    // the lines logged since the previous call.
    static log::testing::LogCapture capture;
    return capture.take("{level} {target} {message}");
}

// Each test gets a fresh root directory, and paths_ points at it, so every fixed path lands under
// it; TearDown removes the tree.
class FilesUnderRoot : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qorb-common-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        paths_.root = root_.string();
    }
    void TearDown() override { fs::remove_all(root_); }

    void write(const fs::path& path, std::string_view content) {
        // Parents are created first, so any fixed path can be written directly.
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }

    fs::path root_;
    Paths paths_;
};

// A default Paths yields the absolute fixed paths; a root is prefixed to each one as text.
TEST(PathsTest, RealPathsAreTheFixedOnes) {
    Paths real;
    EXPECT_EQ(real.socket_dir(), "/var/run/qorb-daemon");
    EXPECT_EQ(real.data_dir(), "/Library/Application Support/QORB");
    EXPECT_EQ(real.launchd_plist_path(), "/Library/LaunchDaemons/net.qorb.daemon.plist");
    EXPECT_EQ(real.socket_path(), "/var/run/qorb-daemon/daemon.sock");
    EXPECT_EQ(real.lock_path(), "/var/run/qorb-daemon/daemon.lock");
    EXPECT_EQ(real.runtime_file_path("x"), "/var/run/qorb-daemon/x");
    EXPECT_EQ(real.daemon_binary_path(), "/usr/local/bin/qorb-daemon");
    EXPECT_EQ(real.settings_path(), "/Library/Application Support/QORB/settings.json");
    EXPECT_EQ(Paths{"/tmp/r"}.socket_path(), "/tmp/r/var/run/qorb-daemon/daemon.sock");
}

// ensure_dir creates missing parents and accepts a directory that already exists. A regular file
// in the way gives not_a_directory.
TEST_F(FilesUnderRoot, EnsureDirCreatesParentsAndAcceptsExisting) {
    auto dir = paths_.data_dir();
    EXPECT_TRUE(ensure_dir(dir).has_value());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(ensure_dir(dir).has_value());
    EXPECT_TRUE(ensure_dir("").has_value()) << "the current directory";
    write(root_ / "file", "x");
    auto blocked = ensure_dir((root_ / "file" / "sub").string());
    ASSERT_FALSE(blocked.has_value());
    EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
}

// Running is judged only by whether the socket file exists, so a stale empty file counts.
TEST_F(FilesUnderRoot, RunningMeansTheSocketFileExists) {
    EXPECT_FALSE(is_daemon_running(paths_));
    write(paths_.socket_path(), "");  // stale, nothing listening
    EXPECT_TRUE(is_daemon_running(paths_));
}

// The property list and the program are checked one at a time, then together; only both present is
// true.
TEST_F(FilesUnderRoot, InstalledNeedsBothThePropertyListAndTheProgram) {
    EXPECT_FALSE(is_daemon_installed(paths_));
    write(paths_.daemon_binary_path(), "");
    EXPECT_FALSE(is_daemon_installed(paths_));
    fs::remove(paths_.daemon_binary_path());
    write(paths_.launchd_plist_path(), "");
    EXPECT_FALSE(is_daemon_installed(paths_));
    write(paths_.daemon_binary_path(), "");
    EXPECT_TRUE(is_daemon_installed(paths_));
}

// Only an explicit false turns the setting off. A missing file, null, or an unreadable file (a
// directory, or bytes that are not UTF-8) leaves it on with no warning. Every parse or type error
// also leaves it on but logs exactly one warning. A one-element array is read positionally, so
// [false] counts as off.
TEST_F(FilesUnderRoot, CrashReportingSettingFromTheFile) {
    struct Row {
        std::optional<std::string> content;  // nullopt: no file
        bool enabled;
        bool warns;
        bool directory = false;  // a directory where the file belongs: unreadable
    };
    const std::vector<Row> table = {
        {std::nullopt, true, false},
        {"{}", true, false},
        {R"({"crash_reporting": null})", true, false},
        {R"({"crash_reporting": true})", true, false},
        {R"({"crash_reporting": false, "other": 1})", false, false},
        {"  {\"crash_reporting\": false}\n\n", false, false},
        {"[false]", false, false},
        {"[null]", true, false},
        {"", true, true},
        {"{", true, true},
        {"null", true, true},
        {"false", true, true},
        {"[]", true, true},
        {"[false, true]", true, true},
        {R"({"crash_reporting": "no"})", true, true},
        {R"({"crash_reporting": false, "crash_reporting": false})", true, true},
        // Only the one key counts: other keys are skipped, however often they appear.
        {R"({"theme": 1, "crash_reporting": false, "theme": {"a": [2]}})", false, false},
        {R"({"x": 1, "x": 2, "x": 3})", true, false},
        {R"({"crash_reporting": false} x)", true, true},
        {R"({"crash_reporting": false} {})", true, true},
        {"\xff\xfe{}", true, false},  // not UTF-8: unreadable, silently on
        {std::nullopt, true, false, true},
    };
    take_log();
    for (const auto& row : table) {
        SCOPED_TRACE(row.directory ? "<directory>" : row.content.value_or("<no file>"));
        // remove_all clears a file or a directory left by the previous row.
        fs::remove_all(paths_.settings_path());
        if (row.content) write(paths_.settings_path(), *row.content);
        if (row.directory) fs::create_directories(paths_.settings_path());
        // Leftover lines from setup are drained, so only this call's lines are judged.
        take_log();
        EXPECT_EQ(crash_reporting_enabled(paths_), row.enabled);
        auto lines = take_log();
        if (row.warns) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_TRUE(
                lines[0].starts_with("WARN qorb_common::config Failed to parse config file " +
                                     paths_.settings_path() + ": "))
                << lines[0];
        } else {
            EXPECT_TRUE(lines.empty()) << lines[0];
        }
    }
}

// Exact messages: a repeated key; a boolean where the struct belongs; an empty array measured
// against the struct's single field; a string where a boolean belongs.
TEST(AppConfigTest, ParseErrorTexts) {
    EXPECT_EQ(parse_app_config(R"({"crash_reporting": 1, "crash_reporting": 2})").error(),
              "duplicate field `crash_reporting`");
    EXPECT_EQ(parse_app_config("false").error(),
              "invalid type: boolean `false`, expected struct AppConfig");
    EXPECT_EQ(parse_app_config("[]").error(),
              "invalid length 0, expected struct AppConfig with 1 element");
    EXPECT_EQ(parse_app_config(R"({"crash_reporting": "no"})").error(),
              "invalid type: string \"no\", expected a boolean");
}

TEST_F(FilesUnderRoot, WriterReplacesTheWholeFileWithExactBytes) {
    // The file text is two-space indented with no trailing newline.
    EXPECT_EQ(settings_file_text(true), "{\n  \"crash_reporting\": true\n}");
    EXPECT_EQ(settings_file_text(false), "{\n  \"crash_reporting\": false\n}");

    // No directory yet: created.
    ASSERT_TRUE(write_crash_reporting(true, paths_).has_value());
    EXPECT_TRUE(crash_reporting_enabled(paths_));

    // Extra keys and a 0600 mode are set, to show the write drops both.
    write(paths_.settings_path(),
          R"({"crash_reporting": true, "other": 1, "padding": "xxxxxxxx"})");
    ::chmod(paths_.settings_path().c_str(), 0600);
    struct stat before {};
    ::stat(paths_.settings_path().c_str(), &before);

    ASSERT_TRUE(write_crash_reporting(false, paths_).has_value());
    std::ifstream in(paths_.settings_path(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    // Only crash_reporting survives; the other keys are gone.
    EXPECT_EQ(content, "{\n  \"crash_reporting\": false\n}");
    EXPECT_FALSE(crash_reporting_enabled(paths_));

    struct stat after {};
    ::stat(paths_.settings_path().c_str(), &after);
    EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place, where a crash can empty it";
    // The mode is 0644 whatever the previous file had.
    EXPECT_EQ(after.st_mode & 07777, 0644u);
    EXPECT_FALSE(fs::exists(paths_.settings_path() + ".tmp"));
}

// A regular file at root/Library blocks the directories under it, and the system's not_a_directory
// comes back unchanged.
TEST_F(FilesUnderRoot, WriterReportsTheSystemError) {
    write(root_ / "Library", "a file where a directory belongs");
    auto result = write_crash_reporting(true, paths_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace qorb::common

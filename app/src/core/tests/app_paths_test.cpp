// The application's folders are made the user's alone, whatever an older build or the usual
// umask left in them.
#include "app/src/core/app_paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "common/testing/temp_dir.hpp"

namespace qorb::app {
namespace {

namespace fs = std::filesystem;

class MakePrivateTest : public ::testing::Test {
  protected:
    // base_ is copied from dir_ and is declared after it, so dir_ already exists when base_ is
    // initialised.
    void SetUp() override { ASSERT_FALSE(base_.empty()); }

    static void file(const fs::path& p, mode_t mode) {
        std::ofstream(p) << "x";
        ASSERT_EQ(::chmod(p.c_str(), mode), 0);
    }
    static mode_t mode(const fs::path& p) {
        struct stat st {};
        // lstat reports the link itself, not its target. 01 is returned when lstat fails, so a
        // missing entry never equals an expected mode.
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 01;
    }

    qorb::testing::TempDir dir_;
    const fs::path base_ = dir_.path;
};

TEST_F(MakePrivateTest, FoldersBecome0700AndFilesLoseGroupAndOtherBits) {
    const fs::path data = base_ / "share/qorb";
    fs::create_directories(data / "localstorage");
    ASSERT_EQ(::chmod((base_ / "share").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((data / "localstorage").c_str(), 0775), 0);
    file(data / "localstorage/qorb_localhost_0.localstorage", 0644);
    file(data / "localstorage/qorb_localhost_0.localstorage-wal", 0666);
    // The owner's execute bit survives: 0755 becomes 0700 because only the group and other bits
    // are removed.
    file(data / "helper", 0755);
    file(base_ / "elsewhere", 0644);
    fs::create_symlink(base_ / "elsewhere", data / "link");

    ASSERT_TRUE(make_private(data).has_value());
    EXPECT_EQ(mode(data), 0700u);
    EXPECT_EQ(mode(data / "localstorage"), 0700u);
    EXPECT_EQ(mode(data / "localstorage/qorb_localhost_0.localstorage"), 0600u);
    EXPECT_EQ(mode(data / "localstorage/qorb_localhost_0.localstorage-wal"), 0600u);
    EXPECT_EQ(mode(data / "helper"), 0700u);
    // A link is neither followed nor changed.
    EXPECT_EQ(mode(base_ / "elsewhere"), 0644u);
    EXPECT_TRUE(fs::is_symlink(data / "link"));
    // A parent it did not make is not its to change.
    EXPECT_EQ(mode(base_ / "share"), 0755u);
}

TEST_F(MakePrivateTest, MissingFoldersAreMadeForTheUserAloneWhateverTheUmask) {
    // With umask 0, the new folders' modes come only from what make_private passes to mkdir. The
    // old umask is restored before any assertion can end the test.
    const mode_t old = ::umask(0);
    const auto made = make_private(base_ / "cache/qorb");
    ::umask(old);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(mode(base_ / "cache"), 0700u);
    EXPECT_EQ(mode(base_ / "cache/qorb"), 0700u);

    file(base_ / "plain", 0600);
    // A folder cannot be created under a regular file. The error text must name the requested
    // folder.
    const auto refused = make_private(base_ / "plain/qorb");
    ASSERT_FALSE(refused.has_value());
    EXPECT_NE(refused.error().find(base_.string() + "/plain/qorb"), std::string::npos)
        << refused.error();
}

}  // namespace
}  // namespace qorb::app

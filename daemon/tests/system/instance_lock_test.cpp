// The single-instance lock as a local user meets it: while the service is down, nobody but root
// may open the lock file, so nobody but root can hold the lock and keep the service from
// starting.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "daemon/src/daemon_loop.hpp"
#include "tests/lib/netns.hpp"
#include "tests/lib/sandbox.hpp"
#include "tests/lib/users.hpp"

namespace qorb::daemon {
namespace {

namespace fs = std::filesystem;

// 0: the unprivileged user took a shared lock on the file; 1: it could not open it.
int lock_as_nobody(const fs::path& file) {
    return testkit::as_nobody([&] {
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return 1;
        return ::flock(fd, LOCK_SH | LOCK_NB) == 0 ? 0 : 2;
    });
}

unsigned mode_of(const fs::path& file) {
    struct stat st {};
    ::stat(file.c_str(), &st);
    return st.st_mode & 07777;
}

TEST(InstanceLock, OnlyRootCanOpenTheLockFile) {
    QORB_REQUIRE_SYSTEM();
    testkit::TempDir dir;
    fs::permissions(dir.path, static_cast<fs::perms>(0755));  // as the runtime directory
    struct Case {
        const char* name;
        bool earlier_file;  // a file left 0644 by an earlier run
    } cases[] = {{"created now", false}, {"left by an earlier run", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path lock = dir.path / (std::string(c.name) + ".lock");
        if (c.earlier_file) {
            std::ofstream(lock) << "1\n";
            fs::permissions(lock, static_cast<fs::perms>(0644));
        }
        ASSERT_TRUE(take_instance_lock(lock).has_value());  // taken and released again
        EXPECT_EQ(mode_of(lock), 0600u);
        EXPECT_EQ(lock_as_nobody(lock), 1);
        auto again = take_instance_lock(lock);
        EXPECT_TRUE(again.has_value()) << again.error();
    }
}

TEST(InstanceLock, ALinkAtTheLockPathIsNotFollowed) {
    QORB_REQUIRE_SYSTEM();
    testkit::TempDir dir;
    fs::path target = dir.path / "elsewhere";
    std::ofstream(target) << "keep";
    fs::permissions(target, static_cast<fs::perms>(0644));
    fs::create_symlink(target, dir.path / "daemon.lock");

    auto taken = take_instance_lock(dir.path / "daemon.lock");
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(),
              "Failed to create or lock PID file: Too many levels of symbolic links");
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "keep");
    EXPECT_EQ(mode_of(target), 0644u);
}

}  // namespace
}  // namespace qorb::daemon

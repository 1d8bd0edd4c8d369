// write_all under interrupted and short writes, and write_file_atomically's promises: the exact
// mode, no partial file at the path and no temporary left after a failure, links at the path
// replaced and never followed.
#include "common/files.hpp"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace qorb::common {
namespace {

namespace fs = std::filesystem;

class FileWrites : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qorb-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string content(const fs::path& path) { return read_file(path).value_or("<none>"); }
    static mode_t mode_of(const fs::path& path) {
        struct stat st {};
        EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
        return st.st_mode & 07777;
    }
    std::size_t entries() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    fs::path dir_;
};

void on_signal(int) {}

// A writer blocked on a full pipe is hit by signals that do not restart the call, so write(2)
// returns short counts and EINTR; every byte must still arrive once and in order.
TEST(WriteAll, SurvivesInterruptedAndShortWrites) {
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_signal;  // no SA_RESTART
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::string sent(4 << 20, '\0');
    for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);

    std::expected<void, std::error_code> result;
    pthread_t writer_thread{};
    std::atomic<bool> started{false};
    std::thread writer([&] {
        writer_thread = ::pthread_self();
        started = true;
        result = write_all(fds[1], sent);
        ::close(fds[1]);
    });
    while (!started) std::this_thread::yield();

    std::string received;
    char chunk[4096];
    for (int round = 0; received.size() < sent.size() && round < 1'000'000; ++round) {
        if (round % 4 == 0) ::pthread_kill(writer_thread, SIGUSR1);
        const ssize_t n = ::read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received.append(chunk, static_cast<std::size_t>(n));
    }
    writer.join();
    ::close(fds[0]);
    ::sigaction(SIGUSR1, &old, nullptr);

    EXPECT_TRUE(result.has_value()) << result.error().message();
    EXPECT_EQ(received.size(), sent.size());
    EXPECT_TRUE(received == sent);
}

TEST(WriteAll, ReportsTheFailureOfTheWrite) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &old);
    auto result = write_all(fds[1], "x");
    ::sigaction(SIGPIPE, &old, nullptr);
    ::close(fds[1]);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), std::errc::broken_pipe);
}

// The mode is the one asked for, whatever the umask and whatever a leftover temporary file or
// the old file had; nothing is left beside the file.
TEST_F(FileWrites, CreatesTheFileWithExactlyTheMode) {
    const fs::path file = dir_ / "state.json";
    const struct {
        mode_t umask, mode;
        bool old_file, leftover_temp;
    } cases[] = {
        {022, 0600, false, false},
        {077, 0644, false, false},
        {0, 0640, true, false},
        {022, 0755, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::oct << "umask " << c.umask << " mode " << c.mode);
        fs::remove_all(dir_);
        fs::create_directory(dir_);
        if (c.old_file) {
            std::ofstream(file) << "old";
            fs::permissions(file, fs::perms::all);
        }
        if (c.leftover_temp) {
            std::ofstream(file.string() + ".tmp") << "leftover from a crash, longer than the new";
            fs::permissions(file.string() + ".tmp", fs::perms::all);
        }
        const mode_t previous = ::umask(c.umask);
        auto written = write_file_atomically(file, "new", c.mode);
        ::umask(previous);
        ASSERT_TRUE(written.has_value()) << written.error().error.message();
        EXPECT_EQ(content(file), "new");
        EXPECT_EQ(mode_of(file), c.mode);
        EXPECT_EQ(entries(), 1u);
    }
}

// A link at the path is replaced by the file and its target is left alone; a link at the
// temporary name is refused, so nobody can redirect the write through it.
TEST_F(FileWrites, ReplacesALinkAtThePathAndRefusesOneAtTheTemporaryName) {
    const fs::path victim = dir_ / "victim";
    std::ofstream(victim) << "untouched";
    const fs::path file = dir_ / "settings.json";

    fs::create_symlink(victim, file);
    ASSERT_TRUE(write_file_atomically(file, "new", 0600).has_value());
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_EQ(content(file), "new");
    EXPECT_EQ(content(victim), "untouched");

    fs::create_symlink(victim, file.string() + ".tmp");
    auto written = write_file_atomically(file, "newer", 0600);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().step, WriteStep::Temporary);
    EXPECT_EQ(written.error().error, std::errc::too_many_symbolic_link_levels);
    EXPECT_EQ(content(file), "new");
    EXPECT_EQ(content(victim), "untouched");
}

// A write that fails half-way (the file-size limit cuts it off after some bytes went out)
// leaves the old file whole at the path and no temporary file behind; so does a failed rename.
TEST_F(FileWrites, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    const fs::path file = dir_ / "state.json";
    ASSERT_TRUE(write_file_atomically(file, "old content", 0600).has_value());

    struct rlimit limit {
    }, old_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    limit = old_limit;
    limit.rlim_cur = 4096;
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &old);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    auto written = write_file_atomically(file, std::string(64 * 1024, 'n'), 0600);
    ::setrlimit(RLIMIT_FSIZE, &old_limit);
    ::sigaction(SIGXFSZ, &old, nullptr);

    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().step, WriteStep::Temporary);
    EXPECT_EQ(written.error().error, std::errc::file_too_large);
    EXPECT_EQ(content(file), "old content");
    EXPECT_EQ(entries(), 1u);

    // A non-empty directory at the path cannot be renamed over.
    const fs::path occupied = dir_ / "occupied";
    fs::create_directories(occupied / "inside");
    written = write_file_atomically(occupied, "x", 0600);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().step, WriteStep::Rename);
    EXPECT_TRUE(fs::is_directory(occupied / "inside"));
    EXPECT_FALSE(fs::exists(occupied.string() + ".tmp"));
}

}  // namespace
}  // namespace qorb::common

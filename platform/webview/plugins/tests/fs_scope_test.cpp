// The page's file-system reach: which path texts name the one allowed file, and what is
// refused when that name is a link, a hard link, a folder or a pipe, also while it is being
// swapped.
#include "platform/webview/plugins/fs_scope.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "common/files.hpp"
#include "common/testing/temp_dir.hpp"

namespace qorb::webview::plugins {
namespace {

namespace stdfs = std::filesystem;

class FsScopeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Beside whatever checkout or temporary directory the test runs from: the scope is
        // given its folder, so nothing depends on where that lies.
        ASSERT_FALSE(base_.empty());
        for (const char* d : {"tmp/sub", "data/net.qorb.app/ota", "outside"})
            stdfs::create_directories(base_ / d);
        write(base_ / "outside/secret", "secret");
        write(lang(), "de");
        write(base_ / "tmp/other.txt", "other");
        write(base_ / "data/net.qorb.app/ota/state.json", "{}");
        stdfs::create_symlink(base_ / "tmp", base_ / "tmp_link");
        stdfs::create_symlink(base_ / "tmp/sub", base_ / "tmp/link_in");
    }

    static void write(const stdfs::path& p, const std::string& text) { std::ofstream(p) << text; }
    static std::string read(const stdfs::path& p) {
        std::ifstream in(p);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    stdfs::path lang() const { return base_ / "tmp" / kInstallerLanguageFile; }

    // What the page would get reading `path`: its text, or the error.
    static std::string read_through(const FsScope& scope, const std::string& path) {
        auto file = scope.resolve(path);
        if (!file) return file.error();
        auto opened = open_scoped(*file, O_RDONLY, 0);
        if (!opened) return "error: " + opened.error().message();
        auto text = common::read_all((*opened)->fd);
        return text ? *text : "error: " + text.error().message();
    }

    // What `fn` returns when run in a child process as user and group `uid`.
    static std::string as_user(uid_t uid, const std::function<std::string()>& fn) {
        int out[2];
        if (::pipe(out) != 0) return "error: pipe";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(out[0]);
            std::string text = ::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 &&
                                       ::setresuid(uid, uid, uid) == 0
                                   ? fn()
                                   : "error: cannot become the user";
            const char* p = text.data();
            for (std::size_t left = text.size(); left > 0;) {
                const ssize_t n = ::write(out[1], p, left);
                if (n <= 0) break;
                p += n;
                left -= static_cast<std::size_t>(n);
            }
            ::_exit(0);
        }
        ::close(out[1]);
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        return text;
    }

    qorb::testing::TempDir dir_;
    const stdfs::path base_ = dir_.path;
};

TEST_F(FsScopeTest, OnlyTheLanguageFileItselfIsNamed) {
    const FsScope scope = page_fs_scope(base_ / "tmp");
    const std::string b = base_.string();
    const std::string name(kInstallerLanguageFile);
    const std::pair<std::string, bool> rows[] = {
        {b + "/tmp/" + name, true},
        {b + "/tmp//" + name, true},
        {b + "/tmp", false},
        {b + "/tmp/", false},
        {b + "/tmp/other.txt", false},
        {b + "/tmp/" + name + "/", false},
        {b + "/tmp/" + name + "/x", false},
        {b + "/tmp/sub/" + name, false},
        {b + "/tmp/sub/../" + name, false},
        {b + "/tmp/./" + name, false},
        {b + "/tmp/link_in/../" + name, false},
        {b + "/tmp/../tmp/" + name, false},
        {b + "/tmp_link/" + name, false},  // another way to the folder than the configured one
        {b + "/tmpx/" + name, false},
        {b + "/data/net.qorb.app/ota/state.json", false},
        {b + "/data/net.qorb.app", false},
        {b + "/outside/secret", false},
        {"/etc/passwd", false},
        {"tmp/" + name, false},
        {name, false},
        {"", false},
        {b + std::string("/tmp/\0/../", 10) + name, false},
    };
    for (const auto& [path, allowed] : rows) {
        SCOPED_TRACE(path);
        auto file = scope.resolve(path);
        ASSERT_EQ(file.has_value(), allowed) << (file ? file->path().string() : file.error());
        if (allowed) {
            EXPECT_EQ(file->path(), lang());
        } else {
            EXPECT_EQ(file.error(), "forbidden path: " + path);
        }
    }
    // A folder configured through a link is also known by its resolved form.
    const FsScope linked = page_fs_scope(base_ / "tmp_link");
    EXPECT_EQ(read_through(linked, b + "/tmp_link/" + name), "de");
    EXPECT_EQ(read_through(linked, b + "/tmp/" + name), "de");
}

TEST_F(FsScopeTest, OnlyARegularFileWithOneNameIsUsed) {
    const FsScope scope = page_fs_scope(base_ / "tmp");
    const auto file = *scope.resolve(lang().string());
    const stdfs::path secret = base_ / "outside/secret";
    struct Row {
        const char* what;
        std::function<void()> make;
        int error;
    };
    const Row rows[] = {
        {"link", [&] { stdfs::create_symlink(secret, lang()); }, ELOOP},
        {"dangling link", [&] { stdfs::create_symlink(base_ / "outside/new", lang()); }, ELOOP},
        {"hard link", [&] { stdfs::create_hard_link(secret, lang()); }, EMLINK},
        {"folder", [&] { stdfs::create_directory(lang()); }, EISDIR},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(lang().c_str(), 0600), 0); }, EINVAL},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        stdfs::remove(lang());
        row.make();
        // Reading, writing with emptying and creating: all refused, the outside untouched.
        for (const int flags : {O_RDONLY, O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_APPEND}) {
            auto opened = open_scoped(file, flags, 0644);
            ASSERT_FALSE(opened.has_value()) << flags;
            // (A pipe without a reader refuses writing by itself.)
            if (flags == O_RDONLY) {
                EXPECT_EQ(opened.error().value(), row.error);
            }
        }
        if (row.error == ELOOP || row.error == EMLINK) {
            EXPECT_FALSE(stat_scoped(file, true).has_value());
        }
        EXPECT_EQ(read(secret), "secret");
        EXPECT_FALSE(stdfs::exists(base_ / "outside/new"));
    }
    // Removing takes the name away, never what a link points to.
    stdfs::remove(lang());
    stdfs::create_symlink(secret, lang());
    ASSERT_TRUE(remove_scoped(file).has_value());
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(lang())));
    EXPECT_EQ(read(secret), "secret");
}

TEST_F(FsScopeTest, ANewFileNeverCarriesSetIdBitsNorIsWritableByOthers) {
    const FsScope scope = page_fs_scope(base_ / "tmp");
    stdfs::remove(lang());
    const mode_t old_mask = ::umask(0);
    auto opened = open_scoped(*scope.resolve(lang().string()), O_WRONLY | O_CREAT, 06777);
    ::umask(old_mask);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    struct stat st {};
    ASSERT_EQ(::fstat((*opened)->fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The file is a language code: what is larger is no installer's, and is not read at all, so
// a file of any size costs the program nothing.
TEST_F(FsScopeTest, OnlyAFewKilobytesAreRead) {
    const FsScope scope = page_fs_scope(base_ / "tmp");
    const std::pair<std::uint64_t, bool> rows[] = {
        {kScopedFileLimitBytes, true},
        {kScopedFileLimitBytes + 1, false},
        {200'000'000, false},  // sparse: no disk taken, yet 200 MB to whoever reads it
    };
    for (const auto& [size, readable] : rows) {
        SCOPED_TRACE(size);
        write(lang(), "");
        stdfs::resize_file(lang(), size);
        const std::string got = read_through(scope, lang().string());
        const std::string want = readable ? std::string(size, '\0') : "error: File too large";
        EXPECT_TRUE(got == want) << (got.size() > 100 ? std::to_string(got.size()) + " bytes read"
                                                      : got);
    }
    // Writing is not reading: a large file can still be emptied or written over.
    auto emptied = open_scoped(*scope.resolve(lang().string()), O_WRONLY | O_TRUNC, 0);
    ASSERT_TRUE(emptied.has_value()) << emptied.error().message();
    EXPECT_EQ(stdfs::file_size(lang()), 0u);
}

// In a shared temporary directory another user can create the name first. Such a file is never
// opened, so it neither sets the language nor is it emptied or written.
TEST_F(FsScopeTest, AFileOfAnotherUserIsNotOpened) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
    const FsScope scope = page_fs_scope(base_ / "tmp");
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(::chown(lang().c_str(), kNobody, kNobody), 0);
    EXPECT_EQ(read_through(scope, lang().string()), "error: Operation not permitted");
    for (const int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_RDWR | O_APPEND}) {
        auto opened = open_scoped(*scope.resolve(lang().string()), flags, 0644);
        ASSERT_FALSE(opened.has_value()) << flags;
        EXPECT_EQ(opened.error().value(), EPERM);
    }
    EXPECT_EQ(read(lang()), "de");
    // Once it is the user's own, it is read.
    ASSERT_EQ(::chown(lang().c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(read_through(scope, lang().string()), "de");
}

// The installer may run as root and leave the file as root's: the user's page still reads it,
// within the same bound. The page runs as an ordinary user here (a child process as nobody),
// so root, the user and a third user are three different owners.
TEST_F(FsScopeTest, AFileOfTheUserOrOfRootIsRead) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to three owners";
    constexpr uid_t kUser = 65534;   // nobody: the user the page runs as
    constexpr uid_t kOther = 65533;  // a user with no name, sharing the temporary directory
    // The user must reach the folder and open it.
    for (const auto& folder : {base_, base_ / "tmp"})
        stdfs::permissions(folder, stdfs::perms(0755));
    const FsScope scope = page_fs_scope(base_ / "tmp");
    const std::string refused = "error: Operation not permitted";
    struct Row {
        const char* owner;
        uid_t uid;
        mode_t mode;
        std::uint64_t size;  // bytes of "d"
        std::string read;    // what the page gets
    };
    const Row rows[] = {
        {"the user", kUser, 0644, 2, "dd"},
        {"root", 0, 0644, 2, "dd"},
        {"another user", kOther, 0644, 2, refused},
        {"root, at the bound", 0, 0644, kScopedFileLimitBytes,
         std::string(kScopedFileLimitBytes, 'd')},
        {"root, over the bound", 0, 0644, kScopedFileLimitBytes + 1, "error: File too large"},
        {"the user, over the bound", kUser, 0644, kScopedFileLimitBytes + 1,
         "error: File too large"},
        // Whoever may write the file chooses the language: anyone, or anyone of its group.
        {"root, world-writable", 0, 0666, 2, refused},
        {"root, group-writable", 0, 0664, 2, refused},
        {"the user, world-writable", kUser, 0646, 2, refused},
        {"the user, group-writable", kUser, 0660, 2, refused},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.owner);
        stdfs::remove(lang());
        write(lang(), std::string(row.size, 'd'));
        ASSERT_EQ(::chown(lang().c_str(), row.uid, row.uid), 0);
        ASSERT_EQ(::chmod(lang().c_str(), row.mode), 0);
        EXPECT_EQ(as_user(kUser, [&] { return read_through(scope, lang().string()); }), row.read);
    }
    const auto file_of = [](uid_t owner, mode_t mode) {
        struct stat st {};
        st.st_uid = owner;
        st.st_mode = S_IFREG | mode;
        return st;
    };
    EXPECT_TRUE(file_trusted(file_of(kUser, 0644), kUser));
    EXPECT_TRUE(file_trusted(file_of(0, 0644), kUser));
    EXPECT_FALSE(file_trusted(file_of(kOther, 0644), kUser));
    EXPECT_TRUE(file_trusted(file_of(0, 0600), 0));
    EXPECT_FALSE(file_trusted(file_of(kUser, 0644), 0));
    EXPECT_FALSE(file_trusted(file_of(0, 0666), kUser));
    EXPECT_FALSE(file_trusted(file_of(0, 0620), 0));
}

// The name is exchanged, as fast as the system allows, between the language file and a
// link or a hard link to a file outside: no read may return the outside bytes.
TEST_F(FsScopeTest, ANameSwappedDuringTheCallReachesNothingOutside) {
    const FsScope scope = page_fs_scope(base_ / "tmp");
    const stdfs::path secret = base_ / "outside/secret";
    stdfs::create_symlink(secret, base_ / "tmp/swap_link");
    stdfs::create_hard_link(secret, base_ / "tmp/swap_hard");
    std::atomic<bool> stop = false;
    std::atomic<int> swaps = 0;
    std::thread swapper([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        const std::string target = lang().string();
        for (int i = 0; i < 10'000'000 && !stop && std::chrono::steady_clock::now() < deadline;
             ++i) {
            const std::string other =
                (base_ / (i % 4 < 2 ? "tmp/swap_link" : "tmp/swap_hard")).string();
            if (::renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) ==
                0)
                ++swaps;
        }
    });
    int outside = 0, good = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // The reads begin once the swapping has (a loaded machine may start the thread late).
    while (swaps == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    for (int i = 0; i < 400 && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string text = read_through(scope, lang().string());
        outside += text == "secret";
        good += text == "de";
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(outside, 0) << good << " reads of the language file, " << swaps << " swaps";
    EXPECT_GT(swaps.load(), 0);
    EXPECT_EQ(read(secret), "secret");
}

}  // namespace
}  // namespace qorb::webview::plugins

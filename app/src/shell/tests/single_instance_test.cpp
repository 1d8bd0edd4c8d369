#include "app/src/shell/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/lib/sandbox.hpp"
#include "tests/lib/users.hpp"

namespace qorb::app::shell {
namespace {

using namespace std::chrono_literals;

struct Handovers {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::vector<std::string>, std::string>> seen;

    // Takes every launch, as a live main loop does.
    SingleInstance::OnSecond callback() {
        return [this](SingleInstance::Launch launch) {
            std::lock_guard lock(mutex);
            seen.emplace_back(launch.args(), launch.cwd());
            launch.acknowledge();
            changed.notify_all();
        };
    }
    bool wait_for(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return seen.size() >= count; });
    }
};

struct SingleInstanceTest : ::testing::Test {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("qorb-instance-" + std::to_string(::getpid()));
    void SetUp() override {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
};

TEST_F(SingleInstanceTest, LaterLaunchesHandOverToTheFirstAndEnd) {
    // A socket file left by an instance that crashed must not get in the way.
    std::ofstream(dir / "net.qorb.app.sock") << "stale";
    Handovers first;
    auto guard = SingleInstance::acquire(dir, {"qorb"}, "/", first.callback());
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_NE(*guard, nullptr);

    auto second =
        SingleInstance::acquire(dir, {"qorb", "--x", "ü"}, "/home/u", Handovers{}.callback());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(*second, nullptr);
    auto third = SingleInstance::acquire(dir, {"qorb"}, "/tmp", Handovers{}.callback());
    ASSERT_TRUE(third);
    EXPECT_EQ(*third, nullptr);

    ASSERT_TRUE(first.wait_for(2));
    EXPECT_EQ(first.seen[0].first, (std::vector<std::string>{"qorb", "--x", "ü"}));
    EXPECT_EQ(first.seen[0].second, "/home/u");
    EXPECT_EQ(first.seen[1].second, "/tmp");

    // Once the first ends, the next launch is the first again.
    guard->reset();
    EXPECT_FALSE(std::filesystem::exists(dir / "net.qorb.app.sock"));
    Handovers next;
    auto again = SingleInstance::acquire(dir, {"qorb"}, "/", next.callback());
    ASSERT_TRUE(again);
    EXPECT_NE(*again, nullptr);
}

// A launch right after the user quit: the instance that is ending still holds the lock but no
// longer hears launches. The launch waits for it to end and is the first instance then, rather
// than ending on the word of a window that will not come back.
TEST_F(SingleInstanceTest, ALaunchWhileTheFirstIsEndingIsTheNextFirst) {
    // The ending instance, as the system sees it: the lock held, no socket.
    const auto lock_path = dir / "net.qorb.app.lock";
    const int ending = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(ending, 0);
    ASSERT_EQ(::flock(ending, LOCK_EX | LOCK_NB), 0);
    std::thread ends([ending] {
        std::this_thread::sleep_for(1s);
        ::close(ending);
    });
    Handovers launch;
    auto guard = SingleInstance::acquire(dir, {"qorb"}, "/", launch.callback());
    ends.join();
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_NE(*guard, nullptr) << "the launch ended instead of coming up";
    // It is the first now: the next launch hands over to it.
    EXPECT_EQ(*SingleInstance::acquire(dir, {"qorb", "--next"}, "/", {}), nullptr);
    ASSERT_TRUE(launch.wait_for(1));
    EXPECT_EQ(launch.seen[0].first, (std::vector<std::string>{"qorb", "--next"}));
}

// The same through the guard: once it stops listening (the window is gone), a launch is not
// handed to it, and comes up when the guard is dropped.
TEST_F(SingleInstanceTest, AnInstanceThatStoppedListeningHandsNothingOver) {
    Handovers ending;
    auto first = SingleInstance::acquire(dir, {"qorb"}, "/", ending.callback());
    ASSERT_TRUE(first && *first);
    (*first)->stop_listening();
    EXPECT_FALSE(std::filesystem::exists(dir / "net.qorb.app.sock"));
    std::thread ends([&first] {
        std::this_thread::sleep_for(1s);
        first->reset();
    });
    auto launch = SingleInstance::acquire(dir, {"qorb"}, "/", {});
    ends.join();
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_NE(*launch, nullptr);
    EXPECT_TRUE(ending.seen.empty());
}

// What an instance that is ending does to a launch that reached it: it reads the launch but
// its main loop has gone, so nothing takes it, and it lets the lock go a moment later. The
// launch must not end on the word of a window that will not come: it comes up itself.
TEST_F(SingleInstanceTest, ALaunchNobodyTookIsTheNextFirst) {
    const auto lock_path = dir / "net.qorb.app.lock";
    const auto socket_path = (dir / "net.qorb.app.sock").string();
    const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    std::string heard;
    std::thread ending([&] {
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 30000) == 1) {
            const int connection = ::accept(listener, nullptr, nullptr);
            char buffer[4096];
            pollfd reading{connection, POLLIN, 0};
            while (::poll(&reading, 1, 10000) == 1) {
                const ssize_t n = ::read(connection, buffer, sizeof buffer);
                if (n <= 0) break;
                heard.append(buffer, static_cast<std::size_t>(n));
            }
            ::close(connection);  // not a word back
        }
        std::this_thread::sleep_for(500ms);
        ::unlink(socket_path.c_str());
        ::close(listener);
        ::close(lock);
    });
    Handovers launch;
    auto guard = SingleInstance::acquire(dir, {"qorb", "--lost?"}, "/", launch.callback());
    ending.join();
    EXPECT_EQ(heard, R"({"args":["qorb","--lost?"],"cwd":"/"})");
    ASSERT_TRUE(guard) << guard.error();
    ASSERT_NE(*guard, nullptr) << "the launch ended though nobody took it";
    EXPECT_EQ(*SingleInstance::acquire(dir, {"qorb", "--next"}, "/", {}), nullptr);
    ASSERT_TRUE(launch.wait_for(1));
    EXPECT_EQ(launch.seen[0].first, (std::vector<std::string>{"qorb", "--next"}));
}

// The same through the guard: the launch reached the listener, but the main loop it is handed
// to had ended and dropped it unanswered.
TEST_F(SingleInstanceTest, ALaunchTheEndedLoopDroppedComesUpOnceTheFirstHasGone) {
    std::atomic<int> dropped{0};
    auto first = SingleInstance::acquire(dir, {"qorb"}, "/",
                                         [&dropped](SingleInstance::Launch) { ++dropped; });
    ASSERT_TRUE(first && *first);
    std::thread ends([&] {
        for (int i = 0; i < 3000 && dropped == 0; ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);
        first->reset();
    });
    auto launch = SingleInstance::acquire(dir, {"qorb"}, "/", {});
    ends.join();
    EXPECT_GE(dropped, 1);
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_NE(*launch, nullptr);
}

// Another process of the same user floods the socket: connections that say nothing,
// connections that send half a message and then nothing, and connections that close as soon
// as they are made. None holds a real launch, which is heard while they are all still there.
TEST_F(SingleInstanceTest, SilentConnectionsHoldNoLaunch) {
    Handovers first;
    auto guard = SingleInstance::acquire(dir, {"qorb"}, "/", first.callback());
    ASSERT_TRUE(guard && *guard);
    const std::string socket_path = (dir / "net.qorb.app.sock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    constexpr int kFlood = 40;
    const pid_t flood = ::fork();
    ASSERT_GE(flood, 0);
    if (flood == 0) {
        int held[kFlood];
        int made = 0;
        // A full backlog refuses for a moment; keep trying for a few seconds at most.
        for (int tries = 0; made < kFlood && tries < 500; ++tries) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                if (tries % 3 == 2) {
                    ::close(fd);
                    continue;
                }
                if (made % 2 == 1) {
                    [[maybe_unused]] auto n = ::write(fd, R"({"args":["q)", 11);
                }
                held[made++] = fd;
            } else {
                ::close(fd);
                ::usleep(10000);
            }
        }
        [[maybe_unused]] auto w = ::write(ready[1], "r", 1);
        ::sleep(60);
        (void)held;
        ::_exit(0);
    }
    ::close(ready[1]);
    pollfd flooded{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&flooded, 1, 30000), 1);

    auto launch = SingleInstance::acquire(dir, {"qorb", "--through"}, "/", {});
    const bool heard = first.wait_for(1);
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
    ::close(ready[0]);
    ASSERT_TRUE(launch) << launch.error();
    EXPECT_EQ(*launch, nullptr);
    ASSERT_TRUE(heard) << "the launch waited behind the silent connections";
    EXPECT_EQ(first.seen[0].first, (std::vector<std::string>{"qorb", "--through"}));
}

TEST(SingleInstanceReading, TheBusiestPeerGivesWayWithItsOldest) {
    struct Case {
        std::vector<std::uint32_t> peers;  // in the order they came, the newcomer last
        std::size_t gives_way;
    };
    for (const Case& c : std::vector<Case>{
             {{1, 2, 3, 4}, 0},     // one each: the oldest
             {{1, 2, 2, 3}, 1},     // peer 2 holds the most
             {{7, 7, 7, 7, 8}, 0},  // a flood before a launch: the flood's oldest
             {{8, 7, 7, 7}, 1},     // the flood goes on: still its own oldest
             {{1, 2, 3, 3}, 2},     // the newcomer's peer holds the most: its oldest
             {{2, 1, 1, 2}, 0},     // equally many: the peer whose oldest came first
             {{5}, 0},
         }) {
        EXPECT_EQ(connection_to_drop(c.peers), c.gives_way) << ::testing::PrintToString(c.peers);
    }
}

TEST_F(SingleInstanceTest, AnUnusableDirectoryIsAnError) {
    EXPECT_FALSE(SingleInstance::acquire(dir / "missing", {}, "/", {}));
}

TEST(SingleInstanceFolder, OnlyAPrivateDirectoryOfThisUserIsUsed) {
    testkit::TempDir base;
    const auto own = base.path / "own";
    std::filesystem::create_directory(own);
    ::chmod(own.c_str(), 0700);
    const auto open = base.path / "open";
    std::filesystem::create_directory(open);
    ::chmod(open.c_str(), 0755);
    std::filesystem::create_directory_symlink(own, base.path / "link");
    std::ofstream(base.path / "file") << "x";

    struct Case {
        std::string name;
        std::string refusal;  // empty: used
    };
    for (const Case& c : std::vector<Case>{
             {"own", ""},
             {"open", " is open to other users"},
             {"link", " is not a directory"},
             {"file", " is not a directory"},
         }) {
        auto checked = private_dir_check(base.path / c.name);
        if (c.refusal.empty()) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error();
        } else {
            ASSERT_FALSE(checked) << c.name;
            EXPECT_EQ(checked.error(), (base.path / c.name).string() + c.refusal);
        }
    }

    // $XDG_RUNTIME_DIR when it is fit; otherwise, and said so, the fallback, made private.
    EXPECT_EQ(user_runtime_dir(own.c_str(), base.path).value_or(""), own);
    const auto fallback = base.path / ("qorb-" + std::to_string(::getuid()));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(user_runtime_dir(open.c_str(), base.path).value_or(""), fallback);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "qorb: not using $XDG_RUNTIME_DIR for the single-instance check: " + open.string() +
                  " is open to other users\n");
    EXPECT_TRUE(private_dir_check(fallback));
    EXPECT_EQ(user_runtime_dir(nullptr, base.path).value_or(""), fallback);
}

// A shared folder in which anyone may make names, as /tmp is.
std::filesystem::path shared_folder(const testkit::TempDir& base) {
    ::chmod(base.path.c_str(), 0755);
    const auto shared = base.path / "shared";
    std::filesystem::create_directory(shared);
    ::chmod(shared.c_str(), 01777);
    return shared;
}

TEST(SingleInstanceAsAnotherUser, FoldersAnotherUserMadeFirstAreRefused) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody";
    testkit::TempDir base;
    const auto shared = shared_folder(base);
    const auto xdg = shared / "xdg";
    const auto fallback = shared / ("qorb-" + std::to_string(::getuid()));
    ASSERT_EQ(
        testkit::as_nobody([&] {
            return ::mkdir(xdg.c_str(), 0700) == 0 && ::mkdir(fallback.c_str(), 0700) == 0 ? 0 : 1;
        }),
        0);
    ::testing::internal::CaptureStderr();
    auto dir = user_runtime_dir(xdg.c_str(), shared);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error(), fallback.string() + " belongs to user 65534, not to this user");
    EXPECT_EQ(said, "qorb: not using $XDG_RUNTIME_DIR for the single-instance check: " +
                        xdg.string() + " belongs to user 65534, not to this user\n");
}

TEST(SingleInstanceAsAnotherUser, ALaunchHandsNothingToAnotherUsersInstance) {
    if (::getuid() != 0) GTEST_SKIP() << "needs root to act as the user nobody";
    testkit::TempDir base;
    const auto shared = shared_folder(base);
    const std::string lock_path = (shared / "net.qorb.app.lock").string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socket_path = (shared / "net.qorb.app.sock").string();
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    int ready[2], heard[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(heard), 0);

    // nobody's instance: it holds the lock and listens, and tells whether anything reached it.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(testkit::kNobody) != 0 ||
            ::setuid(testkit::kNobody) != 0)
            ::_exit(100);
        const int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0 || listener < 0 ||
            ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener, 8) != 0)
            ::_exit(101);
        [[maybe_unused]] auto r = ::write(ready[1], "r", 1);
        char got = 'n';
        pollfd waiting{listener, POLLIN, 0};
        if (::poll(&waiting, 1, 10000) > 0) {
            const int connection = ::accept(listener, nullptr, nullptr);
            pollfd reading{connection, POLLIN, 0};
            char byte;
            if (connection >= 0 && ::poll(&reading, 1, 5000) > 0 &&
                ::read(connection, &byte, 1) == 1)
                got = 'y';
        }
        [[maybe_unused]] auto w = ::write(heard[1], &got, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(heard[1]);
    pollfd started{ready[0], POLLIN, 0};
    ASSERT_EQ(::poll(&started, 1, 30000), 1);

    auto launch = SingleInstance::acquire(shared, {"qorb", "--secret"}, "/home/u", {});
    ASSERT_FALSE(launch) << "handed over to another user's instance";
    EXPECT_EQ(launch.error(),
              "not handing over: the socket is held by user 65534, not by this user");
    char got = '?';
    EXPECT_EQ(::read(heard[0], &got, 1), 1);
    EXPECT_EQ(got, 'n') << "nobody's instance received the arguments";
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::close(ready[0]);
    ::close(heard[0]);
}

}  // namespace
}  // namespace qorb::app::shell

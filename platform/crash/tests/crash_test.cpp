/*
 * Tests the crash client from end to end. A forked child starts a client with a temporary spool
 * directory and dies of a real signal; the parent then reads the report left behind, sends it to a
 * loopback receiver, or checks what stays in the spool. Choosing a destination and checking its
 * form are tested from tables of cases. Timed cases bound how long ending a client takes while a
 * send waits on a name lookup or a silent peer, and a last test checks that a second client cannot
 * start while one is running.
 */
#include "platform/crash/crash.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/crash/tests/report_receiver.hpp"

namespace qorb::crash {
namespace {

namespace fs = std::filesystem;
using testing::ReportReceiver;

// A private directory for each test, made from the mkdtemp template and removed with everything in
// it when the object goes. The error_code form of remove_all reports a failed removal through `ec`
// instead of throwing out of the destructor.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/qorb-crash-XXXXXX";
        path = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Lists only finished reports: a file named `.json.tmp` has the extension `.tmp`, so a torn write
// is never counted.
std::vector<fs::path> reports_in(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().extension() == ".json") out.push_back(e.path());
    return out;
}

// Reads the whole file by streaming its buffer into a string.
std::string read_file(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A real invalid write. A sanitizer build's undefined-behaviour check would otherwise catch it
// first and end the child with an ordinary exit, before any signal.
[[gnu::no_sanitize("undefined")]] void write_through_null() {
    // The pointer is volatile, so the compiler must really perform the store and cannot drop it as
    // dead code.
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

// Runs a child that starts the client and then dies of `sig`; returns how it ended.
int crash_child(const fs::path& spool, int sig, std::string environment = "production") {
    // The client and its signal handling exist only in the child, so the signal ends the child and
    // never the test runner.
    pid_t pid = ::fork();
    if (pid == 0) {
        // An empty destination gives a client that records but never sends, so the child only
        // writes to the spool.
        auto client = Client::start({.destination = "",
                                     .release = "qorb-daemon@0.9.2",
                                     .environment = environment,
                                     .spool_dir = spool});
        // A SIGSEGV comes from a real invalid write, so the kernel raises it; other signals come
        // from raise(). `_exit(0)` is reached only if the signal did not end the child, and the
        // parent's WIFSIGNALED check would then fail.
        if (sig == SIGSEGV) write_through_null();
        ::raise(sig);
        ::_exit(0);
    }
    // The raw wait status is returned so callers can decode it with WIFSIGNALED and WTERMSIG.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// The destination is the variable's text only when the setting is on and the variable is set. An
// empty text still counts, and any text passes through unchecked, "not a url" included, because
// checking its form is left to valid_destination.
TEST(CrashDecision, StartsOnlyWithSettingOnAndVariableSet) {
    struct Case {
        bool setting;
        const char* variable;
        std::optional<std::string> expected;
    } cases[] = {
        {true, "http://127.0.0.1:9/r", "http://127.0.0.1:9/r"},
        {true, "", ""},  // a client that records but never sends
        {true, nullptr, std::nullopt},
        {false, "http://127.0.0.1:9/r", std::nullopt},
        {false, nullptr, std::nullopt},
        {true, "not a url", "not a url"},
    };
    // The streamed text names the failing case; a null variable prints as "(unset)".
    for (const auto& c : cases)
        EXPECT_EQ(destination_to_use(c.setting, c.variable), c.expected)
            << c.setting << " " << (c.variable ? c.variable : "(unset)");
}

TEST(CrashDestination, OnlyHttpAndHttpsWithAHost) {
    struct Case {
        const char* text;
        bool valid;
    } cases[] = {
        {"http://127.0.0.1:8080/api/1/report", true},
        {"https://crash.example/report", true},
        {"HTTP://127.0.0.1/", true},
        {"", false},
        {"not a url", false},
        {"ftp://127.0.0.1/x", false},
        {"file:///etc/passwd", false},
        {"gopher://127.0.0.1/", false},
        {"http://", false},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_destination(c.text), c.valid) << c.text;
}

// Each signal gets its own spool, so a report left by the first round cannot be counted in the
// second.
TEST(CrashClient, FatalSignalLeavesOneCompleteReport) {
    for (int sig : {SIGSEGV, SIGABRT}) {
        TempDir spool;
        int status = crash_child(spool.path, sig);
        // The handler must let the same signal end the process after writing, and WTERMSIG checks
        // that it was the same one.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the signal must still end the process";
        EXPECT_EQ(WTERMSIG(status), sig);

        auto reports = reports_in(spool.path);
        // Exactly one finished report for each crash.
        ASSERT_EQ(reports.size(), 1u);
        auto report = nlohmann::json::parse(read_file(reports[0]));
        EXPECT_EQ(report["release"], "qorb-daemon@0.9.2");
        EXPECT_EQ(report["environment"], "production");
        EXPECT_EQ(report["signal"], sig);
        // The timestamp is compared against a lower bound, which a zero or unset value fails.
        EXPECT_GT(report["timestamp"].get<std::int64_t>(), 1'600'000'000);
        EXPECT_FALSE(report["backtrace"].empty());
        EXPECT_FALSE(report["modules"].empty());
        // The spool directory gives the owner read, write and search and nothing to anyone else;
        // masking with perms::all drops the special bits before comparing.
        EXPECT_EQ(fs::status(spool.path).permissions() & fs::perms::all, fs::perms::owner_all);
    }
}

// The environment name comes from a variable and module paths from the file system: neither
// has to be UTF-8, and neither may stop the client from starting.
TEST(CrashClient, ReportHeadReplacesInvalidUtf8) {
    TempDir spool;
    // The environment contains a byte that is not valid UTF-8; the client must still start and
    // write a report that parses as JSON.
    int status = crash_child(spool.path, SIGSEGV, "stag\xffing");
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    auto reports = reports_in(spool.path);
    ASSERT_EQ(reports.size(), 1u);
    auto report = nlohmann::json::parse(read_file(reports[0]));
    // The invalid byte is replaced by the bytes the test lists, and the text around it is kept.
    EXPECT_EQ(report["environment"], "stag\xEF\xBF\xBDing");
}

// The full round trip: a crash leaves a report, and the next start with a real destination posts
// that file unchanged and deletes it after a 200 answer.
TEST(CrashClient, NextStartPostsPendingReportAndDeletesIt) {
    TempDir spool;
    ASSERT_TRUE(WIFSIGNALED(crash_child(spool.path, SIGSEGV)));
    std::string written = read_file(reports_in(spool.path).at(0));

    ReportReceiver receiver(200);
    auto client = Client::start({.destination = receiver.url("/api/report"),
                                 .release = "qorb-daemon@0.9.2",
                                 .environment = "production",
                                 .spool_dir = spool.path});
    ASSERT_NE(client, nullptr);
    // sends() is true because the receiver's URL is a valid http destination.
    EXPECT_TRUE(client->sends());
    // Blocks until the sends started at start-up have ended, then counts how many succeeded and
    // how many failed.
    auto result = client->wait_for_sending();
    EXPECT_EQ(result.sent, 1u);
    EXPECT_EQ(result.failed, 0u);
    auto requests = receiver.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].request_line, "POST /api/report HTTP/1.1");
    // The request body equals the file, so the report is sent byte for byte as it was written.
    EXPECT_EQ(requests[0].body, written);
    EXPECT_TRUE(reports_in(spool.path).empty());
}

// A 500 answer counts as failed, and the report stays in the spool; the deadline only bounds how
// long send_pending may take.
TEST(CrashClient, RefusedReportStaysForTheNextStart) {
    TempDir spool;
    ASSERT_TRUE(WIFSIGNALED(crash_child(spool.path, SIGABRT)));
    ReportReceiver receiver(500);
    auto result = send_pending(spool.path, receiver.url("/r"),
                               std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_EQ(result.sent, 0u);
    EXPECT_EQ(result.failed, 1u);
    EXPECT_EQ(reports_in(spool.path).size(), 1u);
}

// The spool holds five reports more than the cap, plus a torn `.tmp` file. Only the cap's number
// are sent, and the directory ends up empty, so the extra reports and the torn file are deleted
// rather than skipped.
TEST(CrashClient, SpoolKeepsOnlyTheNewestReportsAndDropsTornOnes) {
    TempDir spool;
    for (std::size_t i = 0; i < kMaxPendingReports + 5; ++i)
        std::ofstream(spool.path / fmt::format("crash-{}-1.json", 1700000000 + i)) << "{}";
    std::ofstream(spool.path / "crash-1800000000-2.json.tmp") << "{\"torn";
    ReportReceiver receiver(200);
    auto result = send_pending(spool.path, receiver.url("/r"),
                               std::chrono::steady_clock::now() + std::chrono::seconds(20));
    EXPECT_EQ(result.sent, kMaxPendingReports);
    EXPECT_TRUE(fs::is_empty(spool.path));
}

// A loopback port that takes connections and never reads or answers them.
struct SilentListener {
    // The socket is made in the member initialiser, so the constructor body can bind it at once.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    std::uint16_t port = 0;
    SilentListener() {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // Port 0 in the unset address lets the kernel pick a free loopback port, which getsockname
        // reads back.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        // The kernel completes connections into the backlog of 16 without accept, so a client's
        // connect succeeds but no answer ever comes.
        port = ntohs(addr.sin_port);
    }
    ~SilentListener() { ::close(fd); }
};

// The end of the client waits for a send under way no longer than its options say, whatever
// the send waits on: a name server that never answers (the test's stalled lookup, which takes
// 20 s) or a destination that never answers. The report stays for the next start.
TEST(CrashClient, TheEndCutsASendShortWhateverItWaitsOn) {
    // Each case gets a fresh spool holding one report and a client whose shutdown_timeout is 200
    // ms.
    SilentListener silent;
    const std::pair<const char*, std::string> cases[] = {
        {"a name lookup", "http://20000.stall.invalid/r"},
        {"a silent destination", fmt::format("http://127.0.0.1:{}/r", silent.port)},
    };
    for (const auto& [name, destination] : cases) {
        SCOPED_TRACE(name);
        TempDir spool;
        std::ofstream(spool.path / "crash-1700000000-1.json") << "{}";
        auto client = Client::start({.destination = destination,
                                     .release = "qorb@0.9.2",
                                     .spool_dir = spool.path,
                                     .shutdown_timeout = std::chrono::milliseconds(200)});
        ASSERT_NE(client, nullptr);
        // The 300 ms pause lets the send get under way, either stuck in its lookup or connected
        // and waiting, before the client ends.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto start = std::chrono::steady_clock::now();
        // Ending the client must return well inside 5 s, even though the lookup stalls far longer.
        client.reset();
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
        // The cut-short send did not succeed, so the report is kept for the next start.
        EXPECT_EQ(reports_in(spool.path).size(), 1u);
    }
}

// Empty, file and ftp destinations all give a client that starts but never sends. The environment
// falls back to "production" when none is given, and the pending report is left untouched.
TEST(CrashClient, InvalidDestinationSendsNothingButStillRecords) {
    TempDir spool;
    std::ofstream(spool.path / "crash-1700000000-1.json") << "{}";
    for (const char* destination : {"", "file:///etc/passwd", "ftp://127.0.0.1/"}) {
        auto client = Client::start(
            {.destination = destination, .release = "qorb@0.9.2", .spool_dir = spool.path});
        ASSERT_NE(client, nullptr);
        EXPECT_FALSE(client->sends()) << destination;
        EXPECT_EQ(client->options().environment, "production");
    }
    EXPECT_EQ(reports_in(spool.path).size(), 1u);
}

// While one client is alive, start returns nullptr; resetting the first one frees its place, so
// the third start succeeds.
TEST(CrashClient, OnlyOneClientAtATime) {
    TempDir spool;
    auto first = Client::start({.release = "qorb@0.9.2", .spool_dir = spool.path});
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Client::start({.release = "qorb@0.9.2", .spool_dir = spool.path}), nullptr);
    first.reset();
    EXPECT_NE(Client::start({.release = "qorb@0.9.2", .spool_dir = spool.path}), nullptr);
}

}  // namespace
}  // namespace qorb::crash

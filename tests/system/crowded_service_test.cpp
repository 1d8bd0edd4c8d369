// Local clients that hold on to the real service's client table and lanes: churn at a full
// table, clients that pipeline requests as fast as they can write, and clients that never
// read their answers. Whatever they do, the service stays up, a well-behaved client is
// answered in good time, and the service's log grows by a few lines a second per client.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <sstream>

#include "tests/system/daemon_harness.hpp"

namespace qorb::systest {
namespace {

namespace cmd = transport::command;
using Clock = std::chrono::steady_clock;

// The request id of a client's n-th request, so that answers can be matched in order.
transport::IpcMessage numbered(transport::Command command, std::uint64_t n) {
    auto m = request(std::move(command));
    std::memcpy(m.id.data(), &n, sizeof n);
    return m;
}

std::uint64_t number_of(const transport::IpcMessage& m) {
    std::uint64_t n = 0;
    std::memcpy(&n, m.id.data(), sizeof n);
    return n;
}

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// 300 clients that send requests without pause (and connect again when displaced) beside 40
// connections at a time that connect, send one request and close: displacement runs all the
// time while the lanes move every client's times.
TEST(CrowdedService, ChurnAtAFullTableLeavesTheServiceAnswering) {
    QORB_REQUIRE_DAEMON();
    constexpr int kActive = 300;
    constexpr int kChurning = 40;
    constexpr auto kDuration = 30s;
    ASSERT_TRUE(allow_open_files(kActive + kChurning + 256)) << "needs 596 descriptors";
    auto root = fresh_root("churn");
    SandboxedDaemon daemon(root, {}, 4096);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

    std::atomic<bool> stop{false};
    std::atomic<long> answered{0};
    std::atomic<long> churned{0};
    // Requests without pause, eight written at once and their answers read before the next
    // eight: the service always has a frame of theirs to read, and their times move all the
    // while it looks for whom to displace.
    const Bytes eight = requests(cmd::GetStatus{}, 8);
    std::vector<std::thread> threads;
    for (int i = 0; i < kActive; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                RawClient c(daemon.socket());
                for (bool on = true; on && !stop;) {
                    on = c.send(eight);
                    for (int n = 0; on && n < 8; ++n) on = c.receive().has_value();
                    if (on) answered += 8;
                }
                if (!stop) std::this_thread::sleep_for(10ms);  // displaced: come back
            }
        });
    for (int i = 0; i < kChurning; ++i)
        threads.emplace_back([&] {
            while (!stop) {
                RawClient c(daemon.socket());
                c.send_message(request(cmd::GetDaemonVersion{}));
                ++churned;
            }
        });
    const auto start = Clock::now();
    while (Clock::now() - start < kDuration && daemon.running()) std::this_thread::sleep_for(100ms);
    const bool alive = daemon.running();
    stop = true;
    for (auto& t : threads) t.join();

    const auto log = daemon.log();
    std::printf(
        "%ld answers to the active clients and %ld churning connections in %lld ms; %zu "
        "client-limit warnings\n",
        answered.load(), churned.load(), static_cast<long long>(since(start).count()),
        count_of(log, "Client limit of 256 reached"));
    ASSERT_TRUE(alive) << "the service ended after " << since(start).count() << " ms\n"
                       << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_TRUE(answers_status(daemon.socket()));
    shut_down(daemon, root);
}

// A client that writes requests as fast as it can and reads the answers on a thread of its
// own; once stopped it writes one more request (so that a reader already waiting has an
// answer to wait for) and no further, and the reader ends with the last answer owed.
class Pipeliner {
  public:
    explicit Pipeliner(const fs::path& socket) : client_(socket) {
        client_.limit_sends(10s);
        writer_ = std::thread([this] {
            for (std::uint64_t n = 0;; ++n) {
                const bool last = stop_;
                transport::Command command = n % 2 ? transport::Command{cmd::GetStatus{}}
                                                   : transport::Command{cmd::GetDaemonVersion{}};
                if (!client_.send_message(numbered(std::move(command), n))) break;
                ++sent_;
                if (last) break;
            }
            writing_done_ = true;
        });
        reader_ = std::thread([this] {
            for (std::uint64_t n = 0;
                 !(writing_done_ && n == static_cast<std::uint64_t>(sent_.load())); ++n) {
                auto answer = client_.receive();
                if (!answer) return;  // nothing within 10 s, or closed
                if (number_of(*answer) != n ||
                    !std::holds_alternative<transport::Response>(answer->payload))
                    ++wrong_;
                ++answered_;
            }
        });
    }
    ~Pipeliner() {
        stop();
        join();
    }
    void stop() { stop_ = true; }
    // Waits for the answers still owed (each within 10 s).
    void join() {
        if (writer_.joinable()) writer_.join();
        if (reader_.joinable()) reader_.join();
    }
    long sent() const { return sent_; }
    long answered() const { return answered_; }
    long wrong() const { return wrong_; }

  private:
    RawClient client_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> writing_done_{false};
    std::atomic<long> sent_{0};
    std::atomic<long> answered_{0};
    std::atomic<long> wrong_{0};
    std::thread writer_;
    std::thread reader_;
};

// Eight pipelining clients share the lanes with a client that asks for the status now and
// then, as the application does: its answers come at once, and every request is answered.
TEST(CrowdedService, PipeliningClientsLeaveOthersTheirTurn) {
    QORB_REQUIRE_DAEMON();
    constexpr int kPipeliners = 8;
    constexpr int kProbes = 1000;
    auto root = fresh_root("pipelining");
    SandboxedDaemon daemon(root);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

    const auto flood_start = Clock::now();
    std::vector<std::unique_ptr<Pipeliner>> pipeliners;
    for (int i = 0; i < kPipeliners; ++i)
        pipeliners.push_back(std::make_unique<Pipeliner>(daemon.socket()));
    std::this_thread::sleep_for(500ms);  // every lane busy

    RawClient probe(daemon.socket());
    std::vector<std::chrono::microseconds> took;
    int unanswered = 0;
    // Bounded in time as well: before the lanes were fair, each probe took up to seconds.
    const auto probing_end = Clock::now() + 30s;
    for (std::uint64_t n = 0; n < kProbes && Clock::now() < probing_end; ++n) {
        const auto start = Clock::now();
        probe.send_message(numbered(cmd::GetStatus{}, n));
        auto answer = probe.receive();
        if (!answer || number_of(*answer) != n) {
            unanswered = static_cast<int>(kProbes - n);  // the connection is out of step now
            break;
        }
        took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
        std::this_thread::sleep_for(10ms);
    }
    const auto flood_time = since(flood_start);
    const auto log_bytes = fs::file_size(root / "daemon.log");
    for (auto& p : pipeliners) p->stop();
    long sent = 0, answered = 0, wrong = 0;
    for (auto& p : pipeliners) {
        p->join();
        sent += p->sent();
        answered += p->answered();
        wrong += p->wrong();
    }

    EXPECT_EQ(unanswered, 0);
    ASSERT_FALSE(took.empty());
    std::sort(took.begin(), took.end());
    const auto p50 = took[took.size() / 2];
    const auto p99 = took[took.size() * 99 / 100];
    std::printf(
        "probe GetStatus over %zu answers: p50 %lld us, p99 %lld us, max %lld us; pipeliners: "
        "%ld requests, %ld answered; service log %ju bytes after %lld ms\n",
        took.size(), static_cast<long long>(p50.count()), static_cast<long long>(p99.count()),
        static_cast<long long>(took.back().count()), sent, answered, log_bytes,
        static_cast<long long>(flood_time.count()));
    EXPECT_LT(p99, 100ms);
    EXPECT_EQ(answered, sent);
    EXPECT_EQ(wrong, 0);
    // Each command has its debug line, but a client gets a few lines a second, not one per
    // request: at most a burst and ten a second each (a line is under 200 bytes), beside the
    // service's start-up lines.
    const auto seconds = static_cast<std::uintmax_t>(flood_time / 1s) + 1;
    EXPECT_LT(log_bytes, (kPipeliners + 1) * (20 + 10 * seconds) * 200 + 64 * 1024)
        << "for " << sent << " requests";
    ASSERT_TRUE(daemon.running());
    shut_down(daemon, root);
}

// Clients that send thousands of requests and read none of the answers: each holds its slot
// while the service's answers to it wait in a full socket buffer.
TEST(CrowdedService, ANewcomerIsAnsweredWhileClientsLeaveTheirAnswersUnread) {
    QORB_REQUIRE_DAEMON();
    constexpr int kClients = 300;
    constexpr int kRequests = 4000;
    ASSERT_TRUE(allow_open_files(kClients + 256)) << "needs 556 descriptors";
    auto root = fresh_root("unread");
    SandboxedDaemon daemon(root, {}, kClients + 256);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

    const Bytes flood = requests(cmd::GetStatus{}, kRequests);
    std::vector<RawClient> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(daemon.socket());
        clients.back().limit_sends(2s);  // a client still waiting to be taken on takes less
    }
    std::atomic<int> sent{0};
    {
        std::vector<std::thread> senders;
        for (auto& c : clients) senders.emplace_back([&] { sent += c.send(flood); });
        for (auto& t : senders) t.join();
    }
    // The slots are full once the service says so (the lines about each connection are
    // limited), and their answers are stuck once what the clients have not read stops growing.
    auto deadline = Clock::now() + 30s;
    while (count_of(daemon.log(), "Client limit of 256 reached") == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    std::size_t unread = 0, before = 1;
    while (unread != before && Clock::now() < deadline) {
        before = unread;
        std::this_thread::sleep_for(200ms);
        unread = 0;
        for (auto& c : clients) unread += c.unread();
    }
    std::printf("%d clients sent all %d requests; %zu bytes of answers left unread\n", sent.load(),
                kRequests, unread);

    std::chrono::milliseconds slowest{0};
    for (std::uint8_t i = 1; i <= 3; ++i) {
        SCOPED_TRACE(static_cast<int>(i));
        const auto start = Clock::now();
        RawClient fresh(daemon.socket());
        ASSERT_TRUE(fresh.connected());
        fresh.send_message(request(cmd::GetStatus{}, i));
        auto answer = fresh.receive();
        ASSERT_TRUE(answer && answer->id[0] == i) << "no answer within 10 s";
        slowest = std::max(slowest, since(start));
    }
    std::printf("a newcomer was answered within %lld ms at the slowest\n",
                static_cast<long long>(slowest.count()));
    ASSERT_TRUE(daemon.running());
    clients.clear();
    shut_down(daemon, root);
}

// ---- Crowds of another user, beside the application's client ----
//
// Each crowd runs in processes of its own that have dropped to the user "nobody" (with the
// group that may reach the socket), so the service sees it as the peer it is: another user,
// other processes. The application's client is this process (root): it asks for the status
// every 100 ms on one connection, and a fresh client of it connects now and then.

// How long each crowd runs beside the probe: 60 s with QORB_CROWD_SECONDS=60, as the service
// is meant to hold; shorter by default, since the behaviour looked at shows within seconds.
std::chrono::seconds crowd_time() {
    const char* text = std::getenv("QORB_CROWD_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? std::min(seconds, 600) : 12);
}

// `count` threads running `client` over and over until `end`.
void run_clients(int count, Clock::time_point end, const std::function<void()>& client) {
    std::vector<std::thread> threads;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&] {
            while (Clock::now() < end) client();
        });
    for (auto& t : threads) t.join();
}

// Connects, asks a few times, 100 ms apart, and goes before it is a second old.
void reconnecting_client(const fs::path& socket) {
    RawClient c(socket);
    for (int i = 0; i < 5 && c.send_message(request(cmd::GetStatus{})) && c.receive(); ++i)
        std::this_thread::sleep_for(100ms);
}

// Writes requests without pause while a thread of its own reads the answers, until closed or
// a send makes no progress for `send_limit`.
void pipelining_client(const fs::path& socket, Clock::time_point end,
                       const transport::Command& command = cmd::GetStatus{},
                       std::chrono::seconds send_limit = 1s) {
    RawClient c(socket);
    c.limit_sends(send_limit);
    std::atomic<bool> done{false};
    std::thread reader([&] {
        while (!done && c.receive()) {
        }
        done = true;
    });
    const Bytes batch = requests(command, 16);
    while (!done && Clock::now() < end && c.send(batch)) {
    }
    done = true;
    c.shut_write();
    reader.join();
}

// Sends thousands of requests and reads none of the answers, until closed.
void non_reading_client(const fs::path& socket, Clock::time_point end) {
    RawClient c(socket);
    c.limit_sends(2s);
    if (!c.send(requests(cmd::GetStatus{}, 4000))) return;
    const Bytes one = requests(cmd::GetStatus{}, 1);
    while (Clock::now() < end && c.send(one)) std::this_thread::sleep_for(200ms);
}

// Connects, sends one request and closes at once.
void churning_client(const fs::path& socket) {
    RawClient c(socket);
    c.send_message(request(cmd::GetDaemonVersion{}));
}

int connect_only(const fs::path& socket) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// `count` connections made at once that never send; with `reconnect`, each closed one is made
// again at once.
void idle_connections(const fs::path& socket, int count, bool reconnect, Clock::time_point end) {
    std::vector<pollfd> fds(static_cast<std::size_t>(count));
    for (auto& p : fds) p = pollfd{connect_only(socket), POLLIN, 0};
    while (Clock::now() < end) {
        if (!reconnect || ::poll(fds.data(), fds.size(), 20) < 0) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        for (auto& p : fds) {
            if (p.fd >= 0 && p.revents == 0) continue;
            if (p.fd >= 0) ::close(p.fd);
            p = pollfd{connect_only(socket), POLLIN, 0};
        }
    }
}

// What the application's client saw beside a crowd.
struct ProbeFigures {
    std::vector<std::chrono::microseconds> took;
    int closed = 0;  // times its connection was closed or an answer did not come
    std::chrono::milliseconds slowest_fresh{0};
    bool fresh_answered = true;
};

// The probe: a status every 100 ms on one connection until `end`, connecting anew (and
// counting it) when its connection is lost.
void probe(const fs::path& socket, Clock::time_point end, ProbeFigures& f) {
    auto c = std::make_unique<RawClient>(socket);
    for (std::uint64_t n = 0; Clock::now() < end; ++n) {
        const auto start = Clock::now();
        auto answer = c->send_message(numbered(cmd::GetStatus{}, n)) ? c->receive() : std::nullopt;
        if (!answer || number_of(*answer) != n) {
            ++f.closed;
            c = std::make_unique<RawClient>(socket);
            continue;
        }
        f.took.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
        std::this_thread::sleep_until(start + 100ms);
    }
}

// Beside each crowd, the application's client is never closed and answered at once, a fresh
// client of it is answered, and the service's log grows by little. Its figures are printed:
// p99 under 100 ms and a fresh client within a second is what the service is meant to hold.
// Beside a crowd that leaves accepting nothing to take, the second is a condition: such a
// crowd once kept every newcomer waiting for as long as it ran.
TEST(CrowdedService, TheApplicationKeepsItsPlaceBesideEachCrowd) {
    QORB_REQUIRE_DAEMON();
    ASSERT_TRUE(allow_open_files(1024)) << "needs 1024 descriptors";
    using Body = std::function<void(const fs::path&, Clock::time_point)>;
    auto threads = [](int n, std::function<void(const fs::path&, Clock::time_point)> client) {
        return Body([n, client](const fs::path& s, Clock::time_point end) {
            run_clients(n, end, [&] { client(s, end); });
        });
    };
    struct Row {
        const char* name;
        std::vector<Body> processes;
        std::optional<std::chrono::milliseconds> fresh_within;  // else the 10 s of an answer
    } rows[] = {
        {"300 clients that reconnect before they are a second old",
         {threads(300, [](auto& s, auto) { reconnecting_client(s); })}},
        {"300 pipelining clients",
         {threads(300, [](auto& s, auto end) { pipelining_client(s, end); })}},
        {"100 pipelining, 150 non-reading, 50 churning and 100 reconnecting clients",
         {threads(100, [](auto& s, auto end) { pipelining_client(s, end); }),
          threads(150, non_reading_client), threads(50, [](auto& s, auto) { churning_client(s); }),
          threads(100, [](auto& s, auto) { reconnecting_client(s); })}},
        {"2000 idle connections made at once",
         {[](auto& s, auto end) { idle_connections(s, 2000, false, end); }}},
        {"4000 idle connections made at once",
         {[](auto& s, auto end) { idle_connections(s, 4000, false, end); }}},
        {"2000 idle connections made again when closed",
         {[](auto& s, auto end) { idle_connections(s, 2000, true, end); }}},
        // Each of its commands waits for the state's lock behind a synced save: at any time
        // nearly all of its clients are inside the handler, and it has no slot to give. They
        // hold on to their connections however slowly their requests are taken.
        {"258 connections of one process that pipeline a command that saves the state",
         {threads(258,
                  [](auto& s, auto end) {
                      pipelining_client(s, end, cmd::SetAllowLocalNetwork{true}, crowd_time());
                      std::this_thread::sleep_for(20ms);  // closed: come back
                  })},
         1s},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto root = fresh_root("crowd");
        SandboxedDaemon daemon(root);
        ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
        ASSERT_TRUE(answers_status(daemon.socket()));

        const auto start = Clock::now();
        const auto end = start + crowd_time();
        std::vector<std::unique_ptr<CrowdProcess>> crowd;
        for (const auto& body : row.processes)
            crowd.push_back(
                std::make_unique<CrowdProcess>(8192, [&] { body(daemon.socket(), end); }));
        const auto log_start = fs::file_size(root / "daemon.log");

        ProbeFigures f;
        std::thread probing([&] { probe(daemon.socket(), end, f); });
        // Fresh clients: while the crowd comes in, and then every few seconds.
        for (auto at = start + 300ms; at < end - 1s; at += 3s) {
            std::this_thread::sleep_until(at);
            const auto asked = Clock::now();
            RawClient fresh(daemon.socket());
            fresh.send_message(request(cmd::GetDaemonVersion{}, 9));
            auto answer = fresh.receive();
            f.fresh_answered = f.fresh_answered && answer && answer->id[0] == 9;
            f.slowest_fresh = std::max(f.slowest_fresh, since(asked));
        }
        probing.join();
        const auto log_bytes = fs::file_size(root / "daemon.log") - log_start;
        const double seconds = static_cast<double>(since(start).count()) / 1000.0;
        crowd.clear();

        ASSERT_FALSE(f.took.empty());
        std::sort(f.took.begin(), f.took.end());
        std::printf(
            "%s: probe %zu answers, p50 %lld us, p99 %lld us, max %lld us, closed %d times; "
            "fresh client answered within %lld ms at the slowest; log %.1f kB/s\n",
            row.name, f.took.size(), static_cast<long long>(f.took[f.took.size() / 2].count()),
            static_cast<long long>(f.took[f.took.size() * 99 / 100].count()),
            static_cast<long long>(f.took.back().count()), f.closed,
            static_cast<long long>(f.slowest_fresh.count()),
            static_cast<double>(log_bytes) / 1000.0 / seconds);
        EXPECT_EQ(f.closed, 0) << "the application's client was closed";
        EXPECT_TRUE(f.fresh_answered) << "a fresh client had no answer within 10 s";
        if (row.fresh_within) {
            EXPECT_LT(f.slowest_fresh, *row.fresh_within);
        }
        // The log's bound: lines per peer, a burst and a few a second, whatever the crowd.
        EXPECT_LT(static_cast<double>(log_bytes), 100e3 * seconds);
        ASSERT_TRUE(daemon.running());
        shut_down(daemon, root);
    }
}

// 33 processes of one user, each busy with a pipelining client: their lines take every room
// of their user, and the 33rd drains the limit its user's other processes share. The
// application, of another user, comes after them: its connection's two lines and each of its
// ten commands (sent at a human's pace, and none of which the crowd sends) are all logged.
TEST(CrowdedService, ACrowdOfProcessesLeavesTheApplicationItsLogLines) {
    QORB_REQUIRE_DAEMON();
    constexpr int kBusy = 33;
    constexpr int kCommands = 10;
    auto root = fresh_root("log-crowd");
    SandboxedDaemon daemon(root);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

    const auto end = Clock::now() + 30s;  // the crowd's own bound: ended by pid before then
    std::vector<std::unique_ptr<CrowdProcess>> crowd;
    for (int i = 0; i < kBusy; ++i)
        crowd.push_back(std::make_unique<CrowdProcess>(64, [&] {
            while (Clock::now() < end) pipelining_client(daemon.socket(), end);
        }));
    // Every busy process has had its burst and spends its steady rate.
    const auto crowd_lines = [&] { return count_of(daemon.log(), "IPC client connected"); };
    for (auto deadline = Clock::now() + 10s;
         crowd_lines() < static_cast<std::size_t>(kBusy) && Clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(1s);

    // The application's lines are those after this: the readiness check made a connection
    // of this process too.
    const auto app_start = daemon.log().size();
    {
        RawClient app(daemon.socket());
        for (std::uint8_t i = 1; i <= kCommands; ++i) {
            app.send_message(request(cmd::GetAllowLocalNetwork{}, i));
            auto answer = app.receive();
            ASSERT_TRUE(answer && answer->id[0] == i) << "no answer within 10 s";
            std::this_thread::sleep_for(300ms);
        }
    }
    crowd.clear();
    const auto log = daemon.log().substr(app_start);
    const auto who = fmt::format("pid={}, uid={}", ::getpid(), ::getuid());
    std::size_t commands = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        commands += line.find("Handling command") != std::string::npos &&
                    line.find("GetAllowLocalNetwork") != std::string::npos;
    std::printf("the application's lines: %zu of its %d commands\n", commands, kCommands);
    EXPECT_EQ(count_of(log, "IPC client connected: " + who), 1u);
    EXPECT_EQ(count_of(log, "Client connected: " + who), 1u);
    EXPECT_EQ(commands, static_cast<std::size_t>(kCommands));
    ASSERT_TRUE(daemon.running());
    shut_down(daemon, root);
}

}  // namespace
}  // namespace qorb::systest

// Hostile and heavy input on the real service's socket: every bad client is dropped without
// an answer, every good request is answered exactly once, and the service stays up with its
// memory bounded.
#include <poll.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <optional>

#include "tests/system/daemon_harness.hpp"

namespace qorb::systest {
namespace {

namespace cmd = transport::command;

class Hostile : public ::testing::Test {
  protected:
    void SetUp() override {
        QORB_REQUIRE_DAEMON();
        root_ = fresh_root("hostile");
        daemon_.emplace(root_);
        ASSERT_TRUE(daemon_->wait_ready()) << daemon_->log();
    }
    void TearDown() override {
        if (daemon_) {
            ctl(daemon_->socket(), {"shutdown"});
            daemon_->wait_exit();
            daemon_.reset();
            fs::remove_all(root_);
        }
    }
    fs::path root_;
    std::optional<SandboxedDaemon> daemon_;
};

TEST_F(Hostile, BadFramesDropTheClientOnly) {
    Bytes good;
    transport::encode_frame(request(cmd::GetStatus{}), good);
    Bytes wrong_version = good;
    wrong_version[4] = 2;
    Bytes cut(good.begin(), good.begin() + 9);
    struct Case {
        const char* name;
        Bytes bytes;
        bool shut_write;
    } cases[] = {
        {"oversize length", le32(0xFFFFFFFF), false},
        {"just over the limit", le32(1048577), false},
        {"wrong version", wrong_version, false},
        {"garbage", cat(cat(le32(12), le32(3)), {0xde, 0xad, 0xbe, 0xef, 0xff, 0xff, 0xff, 0xff}),
         false},
        {"cut mid-frame", cut, true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        RawClient client(daemon_->socket());
        ASSERT_TRUE(client.connected());
        client.send(c.bytes);
        if (c.shut_write) client.shut_write();
        EXPECT_TRUE(client.closed_silently());
        EXPECT_TRUE(daemon_->running());
    }

    // A Response is answered with an error and the same connection goes on.
    RawClient client(daemon_->socket());
    transport::IpcMessage response;
    response.id.fill(7);
    response.payload = transport::Response::success();
    client.send_message(response);
    auto refused = client.receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->id[0], 7);
    auto* r = std::get_if<transport::Response>(&refused->payload);
    ASSERT_TRUE(r && r->error_text());
    EXPECT_EQ(*r->error_text(), "Only Command messages are accepted");
    client.send_message(request(cmd::GetDaemonVersion{}, 8));
    auto version = client.receive();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->id[0], 8);

    EXPECT_TRUE(answers_status(daemon_->socket()));
}

TEST_F(Hostile, TwoHundredClientsEachSendingAHundredStatusRequests) {
    constexpr int kClients = 200;
    constexpr int kRequests = 100;
    long rss_before = daemon_->rss_kib();
    std::atomic<int> answered{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
        threads.emplace_back([&, i] {
            RawClient c(daemon_->socket());
            if (!c.connected()) {
                ++wrong;
                return;
            }
            for (int n = 0; n < kRequests; ++n) {
                transport::IpcMessage m = request(cmd::GetStatus{});
                m.id[0] = static_cast<std::uint8_t>(i);
                m.id[1] = static_cast<std::uint8_t>(n);
                if (!c.send_message(m)) {
                    ++wrong;
                    return;
                }
                auto a = c.receive();
                if (!a || a->id != m.id || !std::holds_alternative<transport::Response>(a->payload))
                    ++wrong;
                else
                    ++answered;
            }
        });
    }
    // Some hostile clients in the middle of it.
    for (int i = 0; i < 20; ++i) {
        RawClient bad(daemon_->socket());
        bad.send(le32(0xFFFFFFF0));
        EXPECT_TRUE(bad.closed_silently());
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(answered, kClients * kRequests);
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(daemon_->running());
    long rss_after = daemon_->rss_kib();
    RecordProperty("rss_before_kib", std::to_string(rss_before));
    RecordProperty("rss_after_kib", std::to_string(rss_after));
    std::printf("service RSS: %ld KiB before, %ld KiB after\n", rss_before, rss_after);
    // Two 8 KiB buffers and a task per client: far below this once the clients are gone.
    EXPECT_LT(rss_after - rss_before, 64 * 1024);
    EXPECT_TRUE(answers_status(daemon_->socket()));
}

// Any local user can run the service out of descriptors by connecting often enough; accepting
// then fails for a while, which must not end the service.
TEST(HostileFlood, DescriptorExhaustionLeavesTheServiceAnswering) {
    QORB_REQUIRE_DAEMON();
    constexpr int kConnections = 1000;
    ASSERT_TRUE(allow_open_files(kConnections + 256)) << "needs 1256 descriptors";
    auto root = fresh_root("flood");
    SandboxedDaemon daemon(root, {}, 64);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

    std::vector<RawClient> flood;
    flood.reserve(kConnections);
    for (int i = 0; i < kConnections; ++i) flood.emplace_back(daemon.socket());
    EXPECT_TRUE(
        std::all_of(flood.begin(), flood.end(), [](const RawClient& c) { return c.connected(); }));
    // The service has met its limit once it says so; until then it may still be accepting.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (daemon.running() &&
           daemon.log().find("Accept error: Too many open files") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(daemon.log().find("Accept error: Too many open files"), std::string::npos)
        << daemon.log().substr(0, 4000);
    ASSERT_TRUE(daemon.running()) << daemon.log().substr(0, 4000);

    flood.clear();
    EXPECT_TRUE(answers_status(daemon.socket())) << daemon.log().substr(0, 4000);
    EXPECT_TRUE(daemon.running());

    shut_down(daemon, root);
}

// A service started with a small soft descriptor limit under a larger hard one (what a shell's
// `ulimit -S -n 64` leaves, and launchd's default of 256 on macOS) raises its own soft limit for
// its clients: it holds a full table of them at once, every one answered, and still takes a
// newcomer, without ever running out.
TEST(HostileFlood, ASoftDescriptorLimitBelowTheHardOneIsRaisedForAFullTable) {
    QORB_REQUIRE_DAEMON();
    constexpr int kTable = 256;  // the service's own limit on clients
    ASSERT_TRUE(allow_open_files(kTable + 256)) << "needs 512 descriptors";
    rlimit own{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
    ASSERT_GT(own.rlim_max, rlim_t{4 * kTable}) << "the hard limit leaves no room to raise";
    auto root = fresh_root("soft-limit");
    // The service inherits this process's limits when it starts.
    const rlimit small{64, own.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &small), 0);
    std::optional<SandboxedDaemon> started(std::in_place, root);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
    SandboxedDaemon& daemon = *started;
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

    std::vector<RawClient> clients;
    clients.reserve(kTable);
    int answered = 0;
    while (answered < kTable) {
        clients.emplace_back(daemon.socket());
        clients.back().send_message(request(cmd::GetDaemonVersion{}, 7));
        auto answer = clients.back().receive();
        if (!answer || answer->id[0] != 7) break;  // the next would wait as long for nothing
        ++answered;
    }
    EXPECT_EQ(answered, kTable) << daemon.log().substr(0, 4000);
    EXPECT_TRUE(answers_status(daemon.socket()));
    EXPECT_EQ(daemon.log().find("Accept error"), std::string::npos) << daemon.log().substr(0, 4000);

    clients.clear();
    shut_down(daemon, root);
}

// Eight bytes announcing the largest frame, and then nothing: what the service holds for such
// a client is what it received, not what was announced.
TEST(HostileFlood, ClientsThatOnlyAnnounceAFrameCostLittle) {
    QORB_REQUIRE_DAEMON();
    constexpr int kClients = 2000;
    ASSERT_TRUE(allow_open_files(kClients + 256)) << "needs 2256 descriptors";
    auto root = fresh_root("headers");
    SandboxedDaemon daemon(root);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    long rss_before = daemon.rss_kib();

    Bytes header = cat(le32(transport::kMaxMessageSize), le32(transport::kProtocolVersion));
    std::vector<RawClient> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(daemon.socket());
        clients.back().send(header);
    }
    // The service has taken every client it will hold once it says its table is full (the
    // lines about each connection are limited).
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (count_of(daemon.log(), "Client limit of 256 reached") == 0 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    const long rss_peak = peak_rss_kib(daemon, 10);
    std::printf("service RSS: %ld KiB before, %ld KiB with %d header-only clients\n", rss_before,
                rss_peak, kClients);
    EXPECT_LT(rss_peak, 100 * 1024);
    ASSERT_TRUE(daemon.running());

    clients.clear();
    EXPECT_TRUE(answers_status(daemon.socket())) << daemon.log().substr(0, 4000);
    shut_down(daemon, root);
}

// What a flood in another process counts, in memory shared with it.
struct FloodCounts {
    std::atomic<int> connected{0};
    std::atomic<long> reconnects{0};
    std::atomic<bool> stop{false};
};

// Clients that connect, send a frame header and nothing more, and connect again whenever the
// service drops them, on threads of their own until stopped (after a minute at the latest).
class HeaderOnlyFlood {
  public:
    HeaderOnlyFlood(fs::path socket, int clients, int threads, FloodCounts& counts)
        : socket_(std::move(socket)), counts_(counts) {
        const int share = clients / threads;
        for (int t = 0; t < threads; ++t) threads_.emplace_back([this, share] { run(share); });
    }
    // Waits for its threads: they end when told to stop.
    ~HeaderOnlyFlood() {
        for (auto& t : threads_)
            if (t.joinable()) t.join();
    }

  private:
    int connect_one() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
        static const Bytes header =
            cat(le32(transport::kMaxMessageSize), le32(transport::kProtocolVersion));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) !=
                static_cast<ssize_t>(header.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    void run(int count) {
        std::vector<pollfd> fds(static_cast<std::size_t>(count));
        for (auto& p : fds) {
            p.fd = connect_one();
            p.events = POLLIN;
            if (p.fd >= 0) ++counts_.connected;
        }
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (!counts_.stop && std::chrono::steady_clock::now() < deadline) {
            if (::poll(fds.data(), fds.size(), 20) < 0) break;
            for (auto& p : fds) {
                std::uint8_t b;
                if (p.fd >= 0 && p.revents == 0) continue;
                if (p.fd >= 0 && ::recv(p.fd, &b, 1, MSG_DONTWAIT) > 0) continue;
                if (p.fd >= 0) ::close(p.fd);
                p.fd = connect_one();
                p.revents = 0;
                ++counts_.reconnects;
            }
        }
        for (auto& p : fds)
            if (p.fd >= 0) ::close(p.fd);
    }

    fs::path socket_;
    FloodCounts& counts_;
    std::vector<std::thread> threads_;
};

// Every slot of the service held by a client that sent a frame header and nothing more, and
// that comes back whenever it is dropped: the application must still get through. The flood is
// another user's process, as a hostile one would be.
TEST(HostileFlood, AFreshClientIsAnsweredWhileHeaderOnlyClientsHoldEverySlot) {
    QORB_REQUIRE_DAEMON();
    constexpr int kFlood = 1000;
    auto root = fresh_root("slots");
    // Descriptors for every flood client and more: what is tried here is the table of
    // clients, not the descriptor limit.
    SandboxedDaemon daemon(root, {}, kFlood + 256);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    const long rss_start = daemon.rss_kib();

    auto* counts = static_cast<FloodCounts*>(::mmap(
        nullptr, sizeof(FloodCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(counts, MAP_FAILED);
    new (counts) FloodCounts;
    std::optional<CrowdProcess> flood;
    flood.emplace(kFlood + 256, [&] {
        HeaderOnlyFlood running(daemon.socket(), kFlood, 4, *counts);  // until told to stop
    });
    // Every slot is taken once the service says so.
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while ((counts->connected < kFlood ||
            count_of(daemon.log(), "Client limit of 256 reached") == 0) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(counts->connected, kFlood);

    long rss_peak = rss_start;
    std::chrono::milliseconds slowest{0};
    for (std::uint8_t i = 1; i <= 5; ++i) {
        SCOPED_TRACE(static_cast<int>(i));
        const auto start = std::chrono::steady_clock::now();
        RawClient fresh(daemon.socket());
        ASSERT_TRUE(fresh.connected());
        fresh.send_message(request(transport::command::GetDaemonVersion{}, i));
        auto answer = fresh.receive();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(answer && answer->id[0] == i) << "no answer within 10 s";
        EXPECT_LT(took, 10s);
        slowest = std::max(slowest, took);
        rss_peak = std::max(rss_peak, daemon.rss_kib());
        std::this_thread::sleep_for(200ms);
    }
    const long reconnects = counts->reconnects;
    counts->stop = true;
    flood.reset();
    ::munmap(counts, sizeof(FloodCounts));
    const auto log = daemon.log();
    EXPECT_NE(log.find("Client limit of 256 reached: closing clients of the peers that hold "
                       "the most"),
              std::string::npos);
    std::printf(
        "fresh clients answered within %lld ms at the slowest, while %d header-only clients "
        "reconnected %ld times; service RSS %ld KiB at start, %ld KiB at the peak\n",
        static_cast<long long>(slowest.count()), kFlood, reconnects, rss_start, rss_peak);
    EXPECT_LT(rss_peak - rss_start, 50 * 1024);
    ASSERT_TRUE(daemon.running());

    shut_down(daemon, root);
}

// Clients that send all of the largest frame but its last byte cost the service about that
// frame each, not the next power of two above it.
TEST(HostileFlood, NearlyCompleteLargestFramesCostAboutTheirSize) {
    QORB_REQUIRE_DAEMON();
    constexpr int kClients = 256;
    ASSERT_TRUE(allow_open_files(kClients + 256)) << "needs 512 descriptors";
    auto root = fresh_root("large-frames");
    SandboxedDaemon daemon(root, {}, kClients + 256);
    ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
    const long rss_before = daemon.rss_kib();

    Bytes frame = cat(le32(transport::kMaxMessageSize), le32(transport::kProtocolVersion));
    frame.resize(transport::kLengthFieldSize + transport::kMaxMessageSize - 1, 0xAA);
    std::vector<RawClient> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back(daemon.socket());
        ASSERT_TRUE(clients.back().send(frame)) << "client " << i;
    }
    const long rss_peak = peak_rss_kib(daemon, 20);
    const double per_client_kib = static_cast<double>(rss_peak - rss_before) / kClients;
    std::printf(
        "service RSS: %ld KiB before, %ld KiB with %d nearly complete 1 MiB frames "
        "(%.0f KiB each)\n",
        rss_before, rss_peak, kClients, per_client_kib);
    EXPECT_LT(per_client_kib, 1.1 * 1024);
    ASSERT_TRUE(daemon.running());

    clients.clear();
    EXPECT_TRUE(answers_status(daemon.socket())) << daemon.log().substr(0, 4000);
    shut_down(daemon, root);
}

}  // namespace
}  // namespace qorb::systest

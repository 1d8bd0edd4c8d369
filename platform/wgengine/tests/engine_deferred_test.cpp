// The transport cipher run away from the engine's owner: batches sealed and opened on other
// threads in any order, finished in the order of arrival.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <thread>

#include "platform/wgengine/constants.hpp"
#include "platform/wgengine/tests/test_kit.hpp"

namespace qorb::wgengine {
namespace {

using namespace testing;
using K = Result::Kind;
using Datagram = std::vector<std::uint8_t>;

// Runs the jobs on four threads, each taking every fourth job from the back.
void run_on_threads(std::vector<CipherJob>& jobs) {
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 4; ++t)
        threads.emplace_back([&jobs, t] {
            for (std::size_t i = jobs.size(); i-- > 0;)
                if (i % 4 == t) jobs[i].run();
        });
    for (auto& t : threads) t.join();
}

// A's packets, sealed as one deferred batch.
std::vector<Datagram> seal_batch(EnginePair& p, const std::vector<Datagram>& packets) {
    std::vector<Datagram> out(packets.size(), Datagram(2048));
    std::vector<CipherJob> jobs(packets.size());
    std::vector<std::size_t> sizes;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        Result r = p.a->encapsulate_deferred(packets[i], out[i], jobs[i]);
        EXPECT_EQ(r.kind, K::WriteToNetwork);
        EXPECT_EQ(jobs[i].op, CipherJob::Op::Seal);
        sizes.push_back(r.packet.size());
    }
    run_on_threads(jobs);
    for (std::size_t i = 0; i < out.size(); ++i) out[i].resize(sizes[i]);
    return out;
}

// B's answers to a batch of datagrams opened on other threads, in the order they arrived.
std::vector<Result> open_batch(EnginePair& p, std::vector<Datagram>& datagrams) {
    std::vector<CipherJob> jobs(datagrams.size());
    std::vector<Result> early;
    for (std::size_t i = 0; i < datagrams.size(); ++i)
        early.push_back(p.b->decapsulate_deferred(p.a_ip, datagrams[i], p.buf_b, jobs[i]));
    run_on_threads(jobs);
    std::vector<Result> out;
    for (std::size_t i = 0; i < datagrams.size(); ++i)
        out.push_back(jobs[i].op == CipherJob::Op::Open ? p.b->finish_decapsulate(jobs[i])
                                                        : early[i]);
    return out;
}

TEST(EngineDeferred, BatchesCrossOnOtherThreadsInOrderWithTheWindowAndCountersRight) {
    EnginePair p;
    p.handshake();
    std::mt19937 rng(20);
    std::vector<Datagram> packets;
    for (std::size_t i = 0; i < 96; ++i) {
        auto packet = ipv4_packet(20 + rng() % 1400, static_cast<std::uint8_t>(i));
        packets.push_back(packet);
    }
    auto sealed = seal_batch(p, packets);
    std::uint64_t wire_bytes = 0;
    for (const auto& d : sealed) wire_bytes += d.size();

    // A replay of the first message and a tampered copy of the second ride in the same batch.
    auto batch = sealed;
    batch.push_back(sealed[0]);
    auto tampered = sealed[1];
    tampered.back() ^= 1;
    batch.push_back(tampered);
    const auto before = p.b->stats().rx_bytes;
    auto results = open_batch(p, batch);

    for (std::size_t i = 0; i < packets.size(); ++i) {
        ASSERT_EQ(results[i].kind, K::WriteToTunnelV4) << i;
        EXPECT_TRUE(std::ranges::equal(results[i].packet, packets[i])) << i;
    }
    EXPECT_EQ(results[96].error, ErrorKind::DuplicateCounter);
    EXPECT_EQ(results[97].error, ErrorKind::InvalidAeadTag)
        << "its counter was still free when checked, so its tag decided";
    EXPECT_EQ(p.b->stats().rx_bytes - before, wire_bytes);
    EXPECT_EQ(p.b->stats().loss, 0.0);

    // A forged message with a fresh counter is refused once its tag fails, and its counter
    // stays free for the real one.
    auto more = seal_batch(p, {ipv4_packet(60)});
    auto forged = more[0];
    forged[kTransportHeaderSize] ^= 1;
    std::vector<Datagram> second{forged, more[0], tampered};
    CipherJob job;
    EXPECT_EQ(p.b->decapsulate_deferred(p.a_ip, tampered, p.buf_b, job).error,
              ErrorKind::DuplicateCounter);
    EXPECT_EQ(job.op, CipherJob::Op::None) << "a counter already taken costs no cipher pass";
    auto answers = open_batch(p, second);
    EXPECT_EQ(answers[0].error, ErrorKind::InvalidAeadTag);
    EXPECT_EQ(answers[1].kind, K::WriteToTunnelV4);
    EXPECT_EQ(answers[2].error, ErrorKind::DuplicateCounter);
}

TEST(EngineDeferred, ControlMessagesAreAnsweredAtOnceAndKeepalivesFinishAsDone) {
    EnginePair p;
    Datagram init(2048);
    CipherJob job;
    Result r = p.a->encapsulate_deferred(ipv4_packet(40), init, job);
    ASSERT_EQ(r.kind, K::WriteToNetwork);
    EXPECT_EQ(job.op, CipherJob::Op::None) << "an initiation has no cipher to defer";
    init.resize(r.packet.size());
    Result response = p.b->decapsulate_deferred(p.a_ip, init, p.buf_b, job);
    ASSERT_EQ(response.kind, K::WriteToNetwork);
    EXPECT_EQ(job.op, CipherJob::Op::None);
    Result confirm = p.to_a(response);
    ASSERT_EQ(confirm.kind, K::WriteToNetwork);
    Datagram keepalive(confirm.packet.begin(), confirm.packet.end());
    ASSERT_EQ(keepalive.size(), kKeepaliveSize);
    EXPECT_EQ(p.b->decapsulate_deferred(p.a_ip, keepalive, p.buf_b, job).kind, K::Done);
    ASSERT_EQ(job.op, CipherJob::Op::Open);
    job.run();
    EXPECT_EQ(p.b->finish_decapsulate(job).kind, K::Done);
    EXPECT_TRUE(p.b->has_current_session()) << "the keep-alive confirmed the responder";
}

TEST(EngineDeferred, AJobWhoseSessionWasReplacedMeanwhileIsForAnUnknownIndex) {
    EnginePair p;
    p.handshake();
    auto sealed = seal_batch(p, {ipv4_packet(100)});
    CipherJob job;
    ASSERT_EQ(p.b->decapsulate_deferred(p.a_ip, sealed[0], p.buf_b, job).kind, K::Done);
    ASSERT_EQ(job.op, CipherJob::Op::Open);
    // Two handshakes later the session the job was prepared for is gone and its key with it,
    // but the job holds its own.
    p.handshake();
    p.handshake();
    job.run();
    EXPECT_TRUE(job.authentic);
    EXPECT_EQ(p.b->finish_decapsulate(job).error, ErrorKind::WrongIndex);
}

}  // namespace
}  // namespace qorb::wgengine

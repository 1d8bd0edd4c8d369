#include "wireguard/cipher_workers.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace qorb::wireguard {
namespace {

using wgengine::CipherJob;
using wgengine::CipherKey;

// Sealing twice, or not at all, leaves bytes other than a single pass does: batches of every
// size, shared with three helpers, come out exactly as sealed one by one.
TEST(CipherWorkers, EveryJobOfEveryBatchRunsExactlyOnce) {
    auto key = std::make_shared<const CipherKey>(std::array<std::uint8_t, 32>{7});
    CipherWorkers workers(3);
    std::mt19937 rng(5);
    for (std::size_t round = 0; round < 300; ++round) {
        const std::size_t n = rng() % 80;
        std::vector<std::vector<std::uint8_t>> bodies(n), expected(n);
        std::vector<CipherJob> jobs(n), alone(n);
        for (std::size_t i = 0; i < n; ++i) {
            bodies[i].assign(16 * (1 + rng() % 90) + 16, static_cast<std::uint8_t>(i));
            expected[i] = bodies[i];
            jobs[i] = {CipherJob::Op::Seal, key, round * 100 + i, 0, bodies[i]};
            alone[i] = {CipherJob::Op::Seal, key, round * 100 + i, 0, expected[i]};
            alone[i].run();
        }
        workers.run(jobs);
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bodies[i], expected[i]) << round << " " << i;
    }
}

}  // namespace
}  // namespace qorb::wireguard

/*
 * Runs a span of cipher jobs as a fork and join over a fixed set of helper threads. run()
 * publishes the batch under the mutex with a new generation, wakes the helpers, and claims chunks
 * itself through the same atomic word they use. It returns once finished_ counts every job. After
 * each batch a helper spins for kLinger, then sleeps on the condition variable until a new
 * generation appears or the destructor sets stopping_.
 */
#include "wireguard/cipher_workers.hpp"

#include <algorithm>
#include <chrono>

namespace qorb::wireguard {
namespace {

// How long a helper keeps looking for the next batch before it sleeps: batches of a busy
// tunnel follow each other closer than a sleeping thread wakes.
constexpr auto kLinger = std::chrono::microseconds(50);

// For example, generation 3 with next job 8 gives (3 << 32) | 8.
constexpr std::uint64_t claim_word(std::uint32_t generation, std::uint32_t next) {
    return std::uint64_t{generation} << 32 | next;
}

}  // namespace

// For example, 8 cores give 8/2 - 1 = 3, 16 cores are capped at 3, and 3 cores give 3/2 = 1, hence
// none.
std::size_t CipherWorkers::helpers_for(unsigned cores) {
    return std::min<std::size_t>(3, cores / 2 > 1 ? cores / 2 - 1 : 0);
}

CipherWorkers::CipherWorkers(std::size_t helpers) {
    threads_.reserve(helpers);
    for (std::size_t i = 0; i < helpers; ++i) threads_.emplace_back([this] { serve(); });
}

CipherWorkers::~CipherWorkers() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
}

// The compare-exchange claims up to CHUNK jobs only while the word still carries this generation,
// so a helper late for a batch returns without touching the next one. With count 10, the claims
// are 0–3, 4–7 and 8–9.
void CipherWorkers::take_chunks(std::uint32_t generation, wgengine::CipherJob* jobs,
                                std::size_t count) {
    std::uint64_t word = claim_.load(std::memory_order_acquire);
    for (;;) {
        const auto next = static_cast<std::uint32_t>(word);
        if (word >> 32 != generation || next >= count) return;
        const std::uint64_t taken =
            claim_word(generation, static_cast<std::uint32_t>(std::min(count, next + CHUNK)));
        if (!claim_.compare_exchange_weak(word, taken, std::memory_order_acq_rel)) continue;
        const std::size_t end = static_cast<std::uint32_t>(taken);
        for (std::size_t i = next; i < end; ++i) jobs[i].run();
        finished_.fetch_add(end - next, std::memory_order_acq_rel);
        word = claim_.load(std::memory_order_acquire);
    }
}

void CipherWorkers::run(std::span<wgengine::CipherJob> jobs) {
    // With no helpers, or fewer than INLINE_BELOW jobs, the caller runs every job itself and no
    // lock is taken.
    if (threads_.empty() || jobs.size() < INLINE_BELOW) {
        for (auto& job : jobs) job.run();
        return;
    }
    std::uint32_t generation;
    {
        std::lock_guard lock(mutex_);
        generation = ++generation_;
        jobs_ = jobs.data();
        count_ = jobs.size();
        finished_.store(0, std::memory_order_relaxed);
        claim_.store(claim_word(generation, 0), std::memory_order_release);
        published_.store(generation, std::memory_order_release);
    }
    wake_.notify_all();
    take_chunks(generation, jobs.data(), jobs.size());
    // The last chunks may still be in a helper's hands; they take microseconds.
    while (finished_.load(std::memory_order_acquire) != jobs.size()) std::this_thread::yield();
}

void CipherWorkers::serve() {
    std::uint32_t seen = 0;
    for (;;) {
        // A batch that follows closely is picked up without a sleep.
        const auto until = std::chrono::steady_clock::now() + kLinger;
        while (published_.load(std::memory_order_acquire) == seen &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        wgengine::CipherJob* jobs;
        std::size_t count;
        {
            std::unique_lock lock(mutex_);
            // The predicate rechecks generation_ under the lock, so a batch published after the
            // spin ended is not slept through.
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            jobs = jobs_;
            count = count_;
        }
        take_chunks(seen, jobs, count);
    }
}

}  // namespace qorb::wireguard

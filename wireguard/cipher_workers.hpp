#pragma once
// Helper threads for the tunnel's transport cipher.
//
// run() is a fork and a join: the caller hands over a batch of jobs, works on it alongside the
// helpers and returns once every job ran, so whatever comes after (sending, writing to the
// device, finishing the engine's part) sees the batch whole and in its own order. Only the
// engine's owner calls run(), one batch at a time. Small batches are run by the caller alone:
// waking a helper costs more than a few packets' cipher.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "platform/wgengine/cipher_job.hpp"

namespace qorb::wireguard {

class CipherWorkers {
  public:
    // Helpers for a machine of this many cores: half of them, less the caller, at most three.
    static std::size_t helpers_for(unsigned cores);

    explicit CipherWorkers(std::size_t helpers);
    ~CipherWorkers();
    CipherWorkers(const CipherWorkers&) = delete;
    CipherWorkers& operator=(const CipherWorkers&) = delete;

    void run(std::span<wgengine::CipherJob> jobs);

    // Jobs taken by one thread at a time, and the batch size below which no helper is woken.
    static constexpr std::size_t CHUNK = 4;
    static constexpr std::size_t INLINE_BELOW = 8;

  private:
    void serve();
    // Runs chunks of the batch of `generation` until none is left or another batch came.
    void take_chunks(std::uint32_t generation, wgengine::CipherJob* jobs, std::size_t count);

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::uint32_t generation_ = 0;  // of the batch in hand; guarded by mutex_
    wgengine::CipherJob* jobs_ = nullptr;
    std::size_t count_ = 0;
    // Generation in the high half, the next job to take in the low half: a helper that looks
    // at a batch already finished cannot take a job of the next one.
    std::atomic<std::uint64_t> claim_{0};
    std::atomic<std::size_t> finished_{0};
    std::atomic<std::uint32_t> published_{0};  // generation_, readable without the lock
    std::vector<std::thread> threads_;
};

}  // namespace qorb::wireguard

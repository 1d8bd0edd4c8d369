#pragma once
// The cipher of one transport message, taken out of the engine so that it can run on any thread.
//
// The engine's owner decides everything about a message (session, counter, statistics) and
// leaves only the ChaCha20-Poly1305 pass to the job; jobs of one batch may run on several
// threads at once. A job keeps its key alive by itself: the session may be replaced or wiped
// while the job is still in a worker's hands.
#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace qorb::wgengine {

// A session's send or receive key; wiped when the last holder lets go of it.
struct CipherKey {
    std::array<std::uint8_t, 32> bytes;
    explicit CipherKey(const std::array<std::uint8_t, 32>& key) : bytes(key) {}
    ~CipherKey();
    CipherKey(const CipherKey&) = delete;
    CipherKey& operator=(const CipherKey&) = delete;
};

struct CipherJob {
    enum class Op : std::uint8_t { None, Seal, Open };
    Op op = Op::None;
    std::shared_ptr<const CipherKey> key;
    std::uint64_t counter = 0;
    std::uint32_t receiver = 0;  // Open: the local index the message was addressed to
    // The message after its 16-byte header, in place: Seal turns the padded plaintext into
    // ciphertext and writes the tag after it (the span covers both); Open checks the tag at
    // its end and leaves the plaintext where the ciphertext was.
    std::span<std::uint8_t> body;
    bool authentic = false;  // Open: set by run()

    // Thread-safe across jobs; a job itself is run once, by one thread.
    void run();
};

}  // namespace qorb::wgengine

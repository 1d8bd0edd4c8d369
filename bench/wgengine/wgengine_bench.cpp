// Transport throughput of the engine on one core, next to the raw ChaCha20-Poly1305 rate of
// libsodium measured in the same run. Packets are 1420 bytes (a full packet at the usual
// tunnel MTU); the engine seals in place in the caller's buffer and allocates nothing per
// packet. The summary after the table gives engine rate / raw rate (target: at least 0.85).
//
//   build-engine/bench/wgengine/wgengine_bench
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/wgengine/engine.hpp"

namespace {

using namespace qorb::wgengine;

constexpr std::size_t kPacketSize = 1420;
// Has room for a packet plus what sealing adds. The raw AEAD writes its 16-byte tag right after
// the 1420 bytes, and the engine's output goes to buffers of this size.
constexpr std::size_t kBufferSize = 2048;

// Counts one packet per iteration. The library divides the Gbit counter by the elapsed time
// (kIsRate), so 1e6 iterations in one second give 1e6 × 1420 × 8 / 1e9 = 11.36 Gbit/s.
// RatioReporter reads this counter.
void set_rate(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacketSize));
    state.counters["Gbit"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * kPacketSize * 8 / 1e9,
                           benchmark::Counter::kIsRate);
}

// Filler bytes whose first byte 0x45 marks IPv4 with a 20-byte header. Bytes 2 and 3 hold the
// total length big-endian: 1420 is 0x058c, giving 0x05 and 0x8c.
std::vector<std::uint8_t> ipv4_packet() {
    std::vector<std::uint8_t> p(kPacketSize, 0x5a);
    p[0] = 0x45;
    p[2] = kPacketSize >> 8;
    p[3] = kPacketSize & 0xff;
    return p;
}

Key random_key() {
    Key k;
    randombytes_buf(k.data(), k.size());
    return k;
}

Key public_of(const Key& k) {
    Key p;
    crypto_scalarmult_base(p.data(), k.data());
    return p;
}

// Two engines with a completed handshake.
struct Pair {
    std::unique_ptr<Engine> a, b;
    std::array<std::uint8_t, kBufferSize> buf{}, buf2{};
    std::array<std::uint8_t, 4> ip{198, 18, 0, 1};

    // Runs the handshake by hand: a's initiation goes to b, b's response goes to a, and a's answer
    // goes back to b. That last step must end with Done, otherwise the constructor throws and no
    // benchmark runs on engines without session keys.
    Pair() {
        const Key ka = random_key(), kb = random_key(), psk = random_key();
        a = std::move(*Engine::create({ka, public_of(kb), psk}));
        b = std::move(*Engine::create({kb, public_of(ka), psk}));
        // Copies the packet out of the result before handing it on, so the input never shares
        // storage with the buffer being written.
        auto pass = [](Engine& to, Result r, std::span<std::uint8_t> out) {
            std::vector<std::uint8_t> d(r.packet.begin(), r.packet.end());
            return to.decapsulate(std::array<std::uint8_t, 4>{198, 18, 0, 1}, d, out);
        };
        Result init = a->format_handshake_initiation(buf, false);
        Result response = pass(*b, init, buf2);
        Result keepalive = pass(*a, response, buf);
        if (pass(*b, keepalive, buf2).kind != Result::Kind::Done)
            throw std::runtime_error("benchmark handshake failed");
    }
};

// Seals in place once per iteration. The counter fills bytes 4 to 11 of the 12-byte nonce, so no
// nonce repeats within a run.
void BM_RawAeadSeal(benchmark::State& state) {
    std::array<std::uint8_t, kBufferSize> buf{};
    std::uint8_t key[crypto_aead_chacha20poly1305_IETF_KEYBYTES];
    std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    randombytes_buf(key, sizeof key);
    std::uint64_t counter = 0;
    for (auto _ : state) {
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        crypto_aead_chacha20poly1305_ietf_encrypt_detached(buf.data(), buf.data() + kPacketSize,
                                                           nullptr, buf.data(), kPacketSize,
                                                           nullptr, 0, nullptr, nonce, key);
        benchmark::DoNotOptimize(buf.data());
    }
    set_rate(state);
}

// Seals one packet once, outside the loop, and opens that same packet every iteration.
// DoNotOptimize keeps the result and output alive so the call cannot be dropped.
void BM_RawAeadOpen(benchmark::State& state) {
    std::array<std::uint8_t, kBufferSize> sealed{}, out{};
    std::uint8_t key[crypto_aead_chacha20poly1305_IETF_KEYBYTES];
    std::uint8_t nonce[crypto_aead_chacha20poly1305_IETF_NPUBBYTES] = {};
    randombytes_buf(key, sizeof key);
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(sealed.data(), sealed.data() + kPacketSize,
                                                       nullptr, sealed.data(), kPacketSize, nullptr,
                                                       0, nullptr, nonce, key);
    for (auto _ : state) {
        const int r = crypto_aead_chacha20poly1305_ietf_decrypt_detached(
            out.data(), nullptr, sealed.data(), kPacketSize, sealed.data() + kPacketSize, nullptr,
            0, nonce, key);
        benchmark::DoNotOptimize(r);
        benchmark::DoNotOptimize(out.data());
    }
    set_rate(state);
}

void BM_Encapsulate(benchmark::State& state) {
    Pair p;
    const auto packet = ipv4_packet();
    for (auto _ : state) {
        Result r = p.a->encapsulate(packet, p.buf);
        if (r.kind != Result::Kind::WriteToNetwork) state.SkipWithError("encapsulate failed");
        benchmark::DoNotOptimize(r);
    }
    set_rate(state);
}

void BM_Decapsulate(benchmark::State& state) {
    Pair p;
    const auto packet = ipv4_packet();
    // Each counter opens once, so sealed packets are made in batches outside the timing.
    constexpr std::size_t kBatch = 1024;
    std::vector<std::array<std::uint8_t, kBufferSize>> sealed(kBatch);
    std::vector<std::size_t> sizes(kBatch);
    std::size_t next = kBatch;
    for (auto _ : state) {
        // Once the batch is used up, 1024 fresh packets are sealed with the timer paused, so only
        // decapsulate is timed. At 1e6 iterations that means 977 refills.
        if (next == kBatch) {
            state.PauseTiming();
            for (std::size_t i = 0; i < kBatch; ++i)
                sizes[i] = p.a->encapsulate(packet, sealed[i]).packet.size();
            next = 0;
            state.ResumeTiming();
        }
        Result r = p.b->decapsulate(p.ip, {sealed[next].data(), sizes[next]}, p.buf2);
        ++next;
        if (r.kind != Result::Kind::WriteToTunnelV4) state.SkipWithError("decapsulate failed");
        benchmark::DoNotOptimize(r);
    }
    set_rate(state);
}

BENCHMARK(BM_RawAeadSeal);
BENCHMARK(BM_Encapsulate);
BENCHMARK(BM_RawAeadOpen);
BENCHMARK(BM_Decapsulate);

// The console table plus one line per engine operation: its rate against the raw AEAD's.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    // Keeps each run's Gbit rate, keyed by function name, after the table is printed. A later
    // matching run with the same name replaces the earlier one.
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs)
            // With repetitions, the median stands for the benchmark.
            if (run.counters.count("Gbit") &&
                (run.run_type == Run::RT_Iteration || run.aggregate_name == "median"))
                rate_[run.run_name.function_name] = run.counters.at("Gbit").value;
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        print("BM_Encapsulate", "BM_RawAeadSeal");
        print("BM_Decapsulate", "BM_RawAeadOpen");
    }

  private:
    // Prints nothing when either rate is missing or the raw rate is not positive. For example,
    // 10.2 against 11.36 Gbit/s prints ratio 0.90.
    void print(const std::string& engine, const std::string& raw) {
        if (!rate_.count(engine) || !rate_.count(raw) || rate_[raw] <= 0) return;
        std::printf(
            "%-16s %6.2f Gbit/s per core, raw AEAD %6.2f Gbit/s: ratio %.2f (target 0.85)\n",
            engine.c_str(), rate_[engine], rate_[raw], rate_[engine] / rate_[raw]);
    }
    std::map<std::string, double> rate_;
};

}  // namespace

int main(int argc, char** argv) {
    // libsodium must be initialised before randombytes_buf and the AEAD calls. If that fails, the
    // program exits with status 1 before any benchmark runs.
    if (sodium_init() < 0) return 1;
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}

// Drives one LLVMFuzzerTestOneInput harness: replays a corpus, then (with --seconds) mutates
// it for that long, keeping every input that reaches new code. clang cannot build the project
// with g++'s standard library, so libFuzzer is out of reach; this runner takes its place. The
// code under test is built with g++'s -fsanitize-coverage=trace-pc, which calls
// __sanitizer_cov_trace_pc() at every basic block; the runner counts block-to-block edges in a
// map, as AFL does, and a sanitizer or a signal ends the run with the input saved to a file.
//
//   fuzz_NAME CORPUS_DIR...                       replay each file once
//   fuzz_NAME --seconds N [--work DIR] [--artifacts DIR] [--max-len N] [--seed N] CORPUS_DIR...
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// Present when a sanitizer runtime is linked in: called just before it ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

namespace fs = std::filesystem;
using Input = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMapSize = 1 << 16;
std::array<std::uint8_t, kMapSize> g_hits;  // edge hit counts of the current run
std::uintptr_t g_previous_block = 0;

// The input being run and where to save it if the run dies.
const Input* g_current = nullptr;
std::string g_crash_path;
std::atomic<std::int64_t> g_run_started_ns{0};  // 0 while no input runs

void save_current_input() {
    if (!g_current || g_crash_path.empty()) return;
    int fd = ::open(g_crash_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < g_current->size()) {
        ssize_t n = ::write(fd, g_current->data() + done, g_current->size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    const char note[] = "fuzz: the failing input is saved in ";
    (void)!::write(STDERR_FILENO, note, sizeof note - 1);
    (void)!::write(STDERR_FILENO, g_crash_path.data(), g_crash_path.size());
    (void)!::write(STDERR_FILENO, "\n", 1);
}

void on_fatal_signal(int sig) {
    save_current_input();
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// AFL's hit-count classes: a new class of an edge counts as new behaviour.
std::uint8_t count_class(std::uint8_t hits) {
    if (hits <= 3) return static_cast<std::uint8_t>(1u << (hits - 1));
    if (hits <= 7) return 8;
    if (hits <= 15) return 16;
    if (hits <= 31) return 32;
    if (hits <= 127) return 64;
    return 128;
}

struct Coverage {
    std::array<std::uint8_t, kMapSize> seen{};
    std::size_t edges = 0;

    // Folds the last run's hits into what was seen; true when anything was new.
    bool merge() {
        bool fresh = false;
        const auto* words = reinterpret_cast<const std::uint64_t*>(g_hits.data());
        for (std::size_t w = 0; w < kMapSize / 8; ++w) {
            if (words[w] == 0) continue;
            for (std::size_t i = w * 8; i < w * 8 + 8; ++i) {
                if (g_hits[i] == 0) continue;
                std::uint8_t c = count_class(g_hits[i]);
                if (seen[i] & c) continue;
                if (seen[i] == 0) ++edges;
                seen[i] |= c;
                fresh = true;
            }
        }
        return fresh;
    }
};

void run_one(const Input& input) {
    g_hits.fill(0);
    g_previous_block = 0;
    g_current = &input;
    g_run_started_ns.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    LLVMFuzzerTestOneInput(input.data(), input.size());
    g_run_started_ns.store(0, std::memory_order_relaxed);
    g_current = nullptr;
}

class Mutator {
  public:
    Mutator(std::uint64_t seed, std::size_t max_len) : rng_(seed), max_len_(max_len) {}

    Input mutate(const Input& base, const std::vector<Input>& corpus) {
        Input d = base;
        std::size_t rounds = 1 + below(4);
        for (std::size_t r = 0; r < rounds; ++r) step(d, corpus);
        if (d.size() > max_len_) d.resize(max_len_);
        return d;
    }

    std::size_t below(std::size_t n) { return n == 0 ? 0 : rng_() % n; }

  private:
    void step(Input& d, const std::vector<Input>& corpus) {
        static constexpr std::uint8_t kBytes[] = {0, 1, 0x7f, 0x80, 0xff, 0xfe, 0x10, 0x40};
        static constexpr std::uint32_t kWords[] = {0,          1,        0xff,       0x100,
                                                   0xffff,     0x10000,  0x7fffffff, 0x80000000,
                                                   0xffffffff, 0x100000, 0x100004,   4};
        if (d.empty()) {
            d.push_back(static_cast<std::uint8_t>(rng_()));
            return;
        }
        std::size_t at = below(d.size());
        switch (below(9)) {
            case 0:
                d[at] ^= static_cast<std::uint8_t>(1u << below(8));
                break;
            case 1:
                d[at] = static_cast<std::uint8_t>(rng_());
                break;
            case 2:
                d[at] = kBytes[below(std::size(kBytes))];
                break;
            case 3: {  // a 16- or 32-bit value of interest, either byte order
                std::uint32_t v = kWords[below(std::size(kWords))];
                std::size_t width = below(2) ? 4 : 2;
                bool big_endian = below(2);
                for (std::size_t i = 0; i < width && at + i < d.size(); ++i) {
                    std::size_t shift = 8 * (big_endian ? width - 1 - i : i);
                    d[at + i] = static_cast<std::uint8_t>(v >> shift);
                }
                break;
            }
            case 4:
                d[at] = static_cast<std::uint8_t>(d[at] + 1 + below(16) - 8);
                break;
            case 5: {  // insert random bytes or a run of one byte
                std::size_t n = 1 + below(16);
                Input add(n);
                std::uint8_t fill = static_cast<std::uint8_t>(rng_());
                for (auto& b : add) b = below(2) ? fill : static_cast<std::uint8_t>(rng_());
                d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), add.begin(), add.end());
                break;
            }
            case 6: {  // erase a range
                std::size_t n = 1 + below(std::min<std::size_t>(d.size() - at, 16));
                d.erase(d.begin() + static_cast<std::ptrdiff_t>(at),
                        d.begin() + static_cast<std::ptrdiff_t>(at + n));
                break;
            }
            case 7: {  // copy a range of the input over another place in it
                std::size_t from = below(d.size());
                std::size_t n = 1 + below(std::min(d.size() - from, d.size() - at));
                std::memmove(d.data() + at, d.data() + from, n);
                break;
            }
            default: {  // splice in a piece of another corpus entry
                const Input& other = corpus[below(corpus.size())];
                if (other.empty()) break;
                std::size_t from = below(other.size());
                std::size_t n = 1 + below(std::min<std::size_t>(other.size() - from, 64));
                auto first = other.begin() + static_cast<std::ptrdiff_t>(from);
                d.insert(d.begin() + static_cast<std::ptrdiff_t>(at), first,
                         first + static_cast<std::ptrdiff_t>(n));
                break;
            }
        }
    }

    std::mt19937_64 rng_;
    std::size_t max_len_;
};

Input read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Input(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Input& data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// Ends the process when one input runs for longer than `limit` (a hang is a finding too).
void watch_for_hangs(std::chrono::seconds limit) {
    std::thread([limit] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            auto started = g_run_started_ns.load(std::memory_order_relaxed);
            if (started == 0) continue;
            auto ran = Clock::now().time_since_epoch() - Clock::duration(started);
            if (ran > limit) {
                std::fprintf(stderr, "fuzz: one input ran for more than %lld s\n",
                             static_cast<long long>(limit.count()));
                std::abort();
            }
        }
    }).detach();
}

int usage() {
    std::fprintf(stderr,
                 "usage: fuzz_NAME [--seconds N] [--work DIR] [--artifacts DIR] [--max-len N] "
                 "[--seed N] CORPUS_DIR...\n");
    return 2;
}

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
    auto block = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    ++g_hits[(block ^ g_previous_block) & (kMapSize - 1)];
    g_previous_block = block >> 1;
}

int main(int argc, char** argv) {
    long seconds = 0;
    std::size_t max_len = 4096;
    std::uint64_t seed = std::random_device{}();
    fs::path work, artifacts = fs::current_path();
    std::vector<fs::path> dirs;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool has_value = i + 1 < argc;
        if (arg == "--seconds" && has_value)
            seconds = std::atol(argv[++i]);
        else if (arg == "--max-len" && has_value)
            max_len = std::strtoul(argv[++i], nullptr, 10);
        else if (arg == "--seed" && has_value)
            seed = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--work" && has_value)
            work = argv[++i];
        else if (arg == "--artifacts" && has_value)
            artifacts = argv[++i];
        else if (arg.starts_with("--"))
            return usage();
        else
            dirs.emplace_back(arg);
    }
    if (dirs.empty() || seconds < 0) return usage();

    g_crash_path = (artifacts / ("crash-" + fs::path(argv[0]).filename().string())).string();
    if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current_input);
    // A sanitizer handles the memory faults itself and calls back; these it leaves alone.
    for (int sig : {SIGABRT, SIGFPE, SIGILL}) ::signal(sig, on_fatal_signal);
    watch_for_hangs(std::chrono::seconds(10));

    std::vector<Input> corpus;
    Coverage coverage;
    for (const auto& dir : dirs) {
        std::error_code ec;
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(dir, ec))
            if (entry.is_regular_file()) files.push_back(entry.path());
        if (ec) {
            std::fprintf(stderr, "fuzz: cannot read %s: %s\n", dir.c_str(), ec.message().c_str());
            return 2;
        }
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            corpus.push_back(read_file(file));
            run_one(corpus.back());
            coverage.merge();
        }
    }
    std::printf("fuzz: replayed %zu inputs, %zu edges\n", corpus.size(), coverage.edges);
    if (seconds == 0) return 0;
    if (corpus.empty()) corpus.emplace_back();
    if (!work.empty()) fs::create_directories(work);

    Mutator mutator(seed, max_len);
    auto start = Clock::now();
    auto end = start + std::chrono::seconds(seconds);
    auto next_report = start + std::chrono::seconds(10);
    std::uint64_t executions = 0;
    std::size_t found = 0;
    for (;;) {
        // The clock is read once per batch: a run takes microseconds.
        for (int i = 0; i < 64; ++i) {
            Input input = mutator.mutate(corpus[mutator.below(corpus.size())], corpus);
            run_one(input);
            ++executions;
            if (!coverage.merge()) continue;
            ++found;
            if (!work.empty()) write_file(work / ("input-" + std::to_string(executions)), input);
            corpus.push_back(std::move(input));
        }
        auto now = Clock::now();
        if (now >= next_report || now >= end) {
            double elapsed = std::chrono::duration<double>(now - start).count();
            std::printf("fuzz: %llu executions in %.0f s (%.0f/s), %zu edges, corpus %zu\n",
                        static_cast<unsigned long long>(executions), elapsed,
                        static_cast<double>(executions) / elapsed, coverage.edges, corpus.size());
            std::fflush(stdout);
            next_report = now + std::chrono::seconds(10);
        }
        if (now >= end) break;
    }
    std::printf("fuzz: %llu executions, %zu new inputs, 0 crashes (seed %llu)\n",
                static_cast<unsigned long long>(executions), found,
                static_cast<unsigned long long>(seed));
    return 0;
}

#pragma once
// The crash-reporting client both programs use.
//
// Configuration comes from the process environment:
//   QORB_CRASH_DSN          the destination: an http:// or https:// URL that reports are POSTed
//                           to as JSON. Unset: no client. Empty or not such a URL: the client
//                           still records crashes locally but sends nothing.
//   QORB_CRASH_ENVIRONMENT  the environment name when the program does not set one
//                           (default "production").
//
// On a fatal signal (SEGV, BUS, ILL, FPE, ABRT, TRAP) the handler writes one report (signal,
// backtrace, loaded modules, release, environment, time) into the spool directory with
// async-signal-safe calls only, then lets the signal end the process as it would have. Reports
// are sent by the next start of the program, on a thread of the client, and deleted once the
// destination accepted them (2xx).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace qorb::crash {

inline constexpr const char* kDestinationVariable = "QORB_CRASH_DSN";
inline constexpr const char* kEnvironmentVariable = "QORB_CRASH_ENVIRONMENT";
inline constexpr std::string_view kDefaultEnvironment = "production";
// Older reports beyond this many are dropped, so a crash loop cannot fill the disk.
inline constexpr std::size_t kMaxPendingReports = 20;

// Whether to start the client, and with which destination: only when the settings allow it
// and the destination variable is set (its value may be empty). `variable` is the variable's
// value, or nullptr when unset.
std::optional<std::string> destination_to_use(bool setting_enabled, const char* variable);

// An http:// or https:// URL with a host; nothing else is ever contacted.
bool valid_destination(std::string_view destination);

struct Options {
    std::string destination;
    std::string release;      // "program@version"
    std::string environment;  // empty: QORB_CRASH_ENVIRONMENT, else "production"
    std::filesystem::path spool_dir;
    // False for runs that only look: an existing spool directory is used, a missing one (or
    // its parents) is not created, and crashes then go unrecorded.
    bool create_spool = true;
    // How long the client's end waits for reports still being sent.
    std::chrono::milliseconds shutdown_timeout{2000};
};

struct SendResult {
    std::size_t sent = 0;
    std::size_t failed = 0;
};

// Sends every complete report in `spool_dir` to `destination`, deleting the accepted ones.
// Stops early (counting the rest as failed) when `deadline` passes.
SendResult send_pending(const std::filesystem::path& spool_dir, const std::string& destination,
                        std::chrono::steady_clock::time_point deadline);

// The handle of a running client. Only one exists per process; dropping it flushes pending
// sends (up to the shutdown time-out, from finish_sending() when that came first) and removes
// the signal handlers.
class Client {
  public:
    // Creates the spool directory, installs the signal handlers and starts sending what earlier
    // runs left behind. Never fails the program: without a usable spool directory the client
    // only sends nothing. Returns nullptr when a client is already running.
    static std::unique_ptr<Client> start(Options options);
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    const Options& options() const { return options_; }
    bool sends() const { return sends_; }
    // Waits for the start-up send to finish (tests and orderly ends).
    SendResult wait_for_sending();
    // Begins the end of sending: what is still being sent gets the shutdown time-out from now
    // and no more, so a program can let the flush run beside the rest of its end. Dropping the
    // client does this itself unless it was done before.
    void finish_sending();

  private:
    explicit Client(Options options);

    Options options_;
    bool handlers_ = false;
    bool sends_ = false;
    // steady_clock ticks; the end of the client moves it from "never" to "soon".
    std::atomic<std::chrono::steady_clock::rep> deadline_{
        std::chrono::steady_clock::rep(std::numeric_limits<std::chrono::steady_clock::rep>::max())};
    std::thread sender_;
    std::optional<SendResult> result_;
};

}  // namespace qorb::crash

/*
 * Writes a crash report when the process gets a fatal signal, and posts reports left by earlier
 * runs to an HTTP destination. Client::start takes the single process-wide slot, checks the spool
 * directory and builds the report's fixed JSON head into a static buffer before installing
 * handlers that run on an alternate stack. The handler appends only the signal, pid, time and raw
 * frame addresses to that head, writes a .json.tmp file, syncs it and renames it to .json, so
 * senders see only complete files. A sender thread walks the spool under an atomic deadline that
 * finish_sending or the destructor lowers, checked every kDeadlineCheckMs.
 */
#include "platform/crash/crash.hpp"

#include <curl/curl.h>
#include <execinfo.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/files.hpp"
#include "platform/crash/modules.hpp"
#include "platform/http/curl_handle.hpp"

namespace qorb::crash {
namespace {

// Larger files make read_report fail, and send_until then deletes them.
constexpr std::size_t kMaxReportBytes = 1 << 20;
constexpr std::size_t kMaxFrames = 64;
// These limit each request on their own; the client's deadline can still end a request sooner.
constexpr long kConnectTimeoutMs = 5000;
constexpr long kRequestTimeoutMs = 15000;
// How soon a send under way notices that its deadline has come.
constexpr int kDeadlineCheckMs = 100;

// Everything the signal handler touches is prepared before the handlers are installed: it may
// not allocate, lock or format through the C library.
constexpr std::array<int, 6> kFatalSignals = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
// Filled by start with its terminator; ensure_spool has already checked that the path fits.
char g_spool[4096];
char g_head[32768];  // the report's fixed part: release, environment, modules
// Reset to zero by the destructor once the handlers are removed.
std::size_t g_head_len = 0;
// Same index as kFatalSignals, so remove_handlers can restore each earlier action.
std::array<struct sigaction, kFatalSignals.size()> g_previous{};
// Only one client per process: start claims this with a compare-exchange, and the destructor
// releases it.
std::atomic<bool> g_running{false};
// Counts handler entries from every thread, so only the first fatal signal writes a report.
std::atomic<int> g_crashing{0};
// Kept global so the alternate stack's memory stays valid while the handlers are installed.
std::vector<char> g_alt_stack;

// --- async-signal-safe helpers --------------------------------------------------------------

struct Buf {
    // Writes past 8192 bytes are dropped silently, leaving len equal to sizeof data; write_report
    // checks for this on the path.
    char data[8192];
    std::size_t len = 0;
    void put(const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n && len < sizeof data; ++i) data[len++] = s[i];
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    // Digits are stored least significant first, then emitted in reverse: 407 becomes "704" in tmp
    // and prints as "407". The do-while makes 0 print as "0".
    void put_unsigned(unsigned long long v) {
        char tmp[24];
        std::size_t n = 0;
        do {
            tmp[n++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (n) put(&tmp[--n], 1);
    }
    // Uses the same reverse order, with lowercase digits and no leading zeros: 0x1f0 prints as
    // "0x1f0", and 0 prints as "0x0".
    void put_hex(std::uintptr_t v) {
        static const char digits[] = "0123456789abcdef";
        char tmp[2 + 2 * sizeof v];
        std::size_t n = 0;
        do {
            tmp[n++] = digits[v & 0xF];
            v >>= 4;
        } while (v);
        put("0x");
        while (n) put(&tmp[--n], 1);
    }
};

// Returns only string literals, so the handler can use it; a signal outside the set gives
// "UNKNOWN".
const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGILL:
            return "SIGILL";
        case SIGFPE:
            return "SIGFPE";
        case SIGABRT:
            return "SIGABRT";
        case SIGTRAP:
            return "SIGTRAP";
    }
    return "UNKNOWN";
}

void write_report(int sig) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    unsigned long long pid = static_cast<unsigned long long>(::getpid());

    // Builds spool/crash-<seconds>-<pid>.json.tmp, for example crash-100-42.json.tmp. final_len
    // marks where ".json.tmp" begins.
    Buf path;
    path.put(g_spool);
    path.put("/crash-");
    path.put_unsigned(static_cast<unsigned long long>(now.tv_sec));
    path.put("-");
    path.put_unsigned(pid);
    std::size_t final_len = path.len;
    path.put(".json.tmp");
    path.put("\0", 1);
    // A full buffer means the terminator or part of the name was dropped, so no file is written.
    if (path.len >= sizeof path.data) return;

    void* frames[kMaxFrames];
    // Raw return addresses only; the module bases in the head sit beside them in the report.
    int count = ::backtrace(frames, static_cast<int>(kMaxFrames));

    // Continues the object the head left open with a trailing comma, then closes it with "]}\n".
    Buf tail;
    tail.put("\"signal\":");
    tail.put_unsigned(static_cast<unsigned long long>(sig));
    tail.put(",\"signal_name\":\"");
    tail.put(signal_name(sig));
    tail.put("\",\"pid\":");
    tail.put_unsigned(pid);
    tail.put(",\"timestamp\":");
    tail.put_unsigned(static_cast<unsigned long long>(now.tv_sec));
    tail.put(",\"backtrace\":[");
    for (int i = 0; i < count; ++i) {
        if (i) tail.put(",");
        tail.put("\"");
        tail.put_hex(reinterpret_cast<std::uintptr_t>(frames[i]));
        tail.put("\"");
    }
    tail.put("]}\n");

    // O_EXCL makes a name clash (same second and pid) drop the report. O_NOFOLLOW refuses a
    // symlink in place of the file.
    int fd = ::open(path.data, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Inside the handler nothing can be done about a failed write.
    (void)common::write_all(fd, {g_head, g_head_len});
    (void)common::write_all(fd, {tail.data, tail.len});
    (void)common::full_sync(fd);
    ::close(fd);

    // Copies the prefix, then ".json" with its terminator (6 bytes). The rename is the commit:
    // list_reports takes only .json names and deletes .json.tmp leftovers.
    char final_path[sizeof path.data];
    std::memcpy(final_path, path.data, final_len);
    std::memcpy(final_path + final_len, ".json", 6);
    ::rename(path.data, final_path);
}

void on_fatal_signal(int sig, siginfo_t*, void*) {
    // fetch_add returns the old count, so exactly one entry writes; later entries wait one second,
    // then end the process the same way.
    if (g_crashing.fetch_add(1) == 0) {
        write_report(sig);
    } else {
        // Another thread is writing the report; give it a moment before the process ends.
        struct timespec pause {
            1, 0
        };
        ::nanosleep(&pause, nullptr);
    }
    // Let the signal end the process as it would have without us, so launchd sees a crash.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

// --- set-up -------------------------------------------------------------------------------

bool prepare_head(const Options& options) {
    auto modules = nlohmann::json::array();
    for (const auto& module : loaded_modules())
        modules.push_back({{"name", module.name}, {"base", fmt::format("{:#x}", module.base)}});
    nlohmann::json head = {
        {"release", options.release},
        {"environment", options.environment},
        {"modules", modules},
    };
    // Module paths and the environment name need not be UTF-8; a strict dump would throw.
    auto dump = [&] { return head.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    // An object's dump ends in '}', and replacing it with ',' leaves the object open. Keys come
    // out sorted, so the result looks like
    // {"environment":"production","modules":[...],"release":"app@1",
    std::string text = dump();
    // Keep the object open: the handler appends its own fields and closes it.
    text.back() = ',';
    // If the text does not fit, the module list is dropped; if it still does not fit, start
    // installs no handlers.
    if (text.size() >= sizeof g_head) {
        head["modules"] = nlohmann::json::array();
        text = dump();
        text.back() = ',';
    }
    if (text.size() >= sizeof g_head) return false;
    std::memcpy(g_head, text.data(), text.size());
    g_head_len = text.size();
    return true;
}

void install_handlers() {
    // A stack overflow leaves no stack for the handler on the crashing thread.
    g_alt_stack.resize(std::max<std::size_t>(SIGSTKSZ, 65536));
    stack_t ss{};
    ss.ss_sp = g_alt_stack.data();
    ss.ss_size = g_alt_stack.size();
    ::sigaltstack(&ss, nullptr);

    void* warm[1];
    ::backtrace(warm, 1);  // loads the unwinder now rather than inside the handler

    struct sigaction sa {};
    sa.sa_sigaction = on_fatal_signal;
    // SA_ONSTACK runs the handler on the alternate stack. The mask is empty, so only the handled
    // signal is blocked during the handler.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
        ::sigaction(kFatalSignals[i], &sa, &g_previous[i]);
}

// Restores exactly what install_handlers saved; the destructor calls it only when handlers_ is
// set.
void remove_handlers() {
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
        ::sigaction(kFatalSignals[i], &g_previous[i], nullptr);
}

bool ensure_spool(const std::filesystem::path& dir, bool create) {
    if (create) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        if (ec) return false;
    }
    struct stat st {};
    // lstat rejects a symlink, even one that points to a directory, as well as anything that is
    // not a directory.
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (create) ::chmod(dir.c_str(), 0700);
    // The length must be below 4096, leaving room for the terminator that start copies.
    return dir.native().size() < sizeof g_spool;
}

// --- sending -----------------------------------------------------------------------------

struct ReportFile {
    std::filesystem::path path;
    // Used as the sort key. When the second counts have the same width, name order is time order.
    std::string name;
};

// Complete reports, oldest first; incomplete ones (a crash while writing) are removed.
std::vector<ReportFile> list_reports(const std::filesystem::path& dir) {
    std::vector<ReportFile> reports;
    std::error_code ec;
    // Any error ends the loop quietly, so an unreadable directory yields an empty list.
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!name.starts_with("crash-")) continue;
        if (name.ends_with(".json.tmp")) {
            std::filesystem::remove(it->path(), ec);
            ec.clear();
        } else if (name.ends_with(".json")) {
            reports.push_back({it->path(), name});
        }
    }
    std::ranges::sort(reports, {}, &ReportFile::name);
    // Deletes the oldest reports beyond the limit; for example, 23 reports lose their first 3.
    while (reports.size() > kMaxPendingReports) {
        std::filesystem::remove(reports.front().path, ec);
        reports.erase(reports.begin());
    }
    return reports;
}

// Yields nullopt for a missing file, a symlink, a non-regular file, more than 1 MiB, or a short
// read. EINTR is retried, and end of file before the expected size counts as failure.
std::optional<std::string> read_report(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<std::size_t>(st.st_size) <= kMaxReportBytes) {
        std::string text(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t done = 0;
        while (done < text.size()) {
            ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        if (done == text.size()) out = std::move(text);
    }
    ::close(fd);
    return out;
}

using Deadline = std::atomic<std::chrono::steady_clock::rep>;

// Compares raw steady_clock ticks; the client's initial maximum value never expires.
bool expired(const Deadline& deadline) {
    return std::chrono::steady_clock::now().time_since_epoch().count() >= deadline.load();
}

// Reports every byte as consumed, because libcurl aborts a transfer whose write callback returns
// less.
size_t discard_body(char*, size_t size, size_t count, void*) {
    return size * count;
}

// Runs one transfer until it ends or `deadline` passes (checked every kDeadlineCheckMs, so
// that the end of the client cuts a send short whatever it waits on, a name lookup included);
// returns its result.
CURLcode perform_until(CURL* curl, const Deadline& deadline) {
    // Uses a multi handle so the loop wakes at least every kDeadlineCheckMs. A deadline that
    // passes first, even one already past on entry, gives CURLE_OPERATION_TIMEDOUT. libcurl's own
    // time-outs arrive as a DONE message carrying their code.
    CURLM* multi = curl_multi_init();
    if (!multi) return CURLE_OUT_OF_MEMORY;
    CURLcode result = CURLE_FAILED_INIT;
    if (curl_multi_add_handle(multi, curl) == CURLM_OK) {
        result = CURLE_OPERATION_TIMEDOUT;  // unless the transfer ends before the deadline
        while (!expired(deadline)) {
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            if (CURLMsg* msg = curl_multi_info_read(multi, &left);
                msg && msg->msg == CURLMSG_DONE) {
                result = msg->data.result;
                break;
            }
            curl_multi_poll(multi, nullptr, 0, kDeadlineCheckMs, nullptr);
        }
        // Detaching the easy handle leaves it usable, so the caller can still read the response
        // code and clean it up.
        curl_multi_remove_handle(multi, curl);
    }
    curl_multi_cleanup(multi);
    return result;
}

bool post_report(const std::string& destination, const std::string& body,
                 const Deadline& deadline) {
    CURL* curl = http::new_request_handle();
    if (!curl) return false;
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    // The empty Expect header stops libcurl from waiting for a 100-continue reply.
    headers = curl_slist_append(headers, "Expect:");
    curl_easy_setopt(curl, CURLOPT_URL, destination.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, kRequestTimeoutMs);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "qorb-crash/1");
    const CURLcode rc = perform_until(curl, deadline);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // The status stays 0 when no response arrived, so success needs both a completed transfer and
    // a 2xx code.
    return rc == CURLE_OK && status >= 200 && status < 300;
}

// Sends until `deadline` passes; a request under way is aborted then.
SendResult send_until(const std::filesystem::path& spool_dir, const std::string& destination,
                      const Deadline& deadline) {
    SendResult result;
    // An invalid destination returns zero counts before list_reports runs, so nothing is trimmed
    // or deleted.
    if (!valid_destination(destination)) return result;
    for (const auto& report : list_reports(spool_dir)) {
        // Once the deadline has passed, the remaining reports are counted as failed and kept for a
        // later run.
        if (expired(deadline)) {
            ++result.failed;
            continue;
        }
        std::error_code ec;
        auto body = read_report(report.path);
        if (!body) {
            // Unreadable reports are counted as neither sent nor failed.
            std::filesystem::remove(report.path, ec);  // unreadable: it would never send
            continue;
        }
        if (post_report(destination, *body, deadline)) {
            std::filesystem::remove(report.path, ec);
            ++result.sent;
        } else {
            ++result.failed;
        }
    }
    return result;
}

}  // namespace

std::optional<std::string> destination_to_use(bool setting_enabled, const char* variable) {
    // An empty value is still a destination: the client starts and records crashes, and
    // valid_destination later stops it from sending.
    if (!setting_enabled || variable == nullptr) return std::nullopt;
    return std::string(variable);
}

bool valid_destination(std::string_view destination) {
    if (destination.empty()) return false;
    CURLU* url = curl_url();
    if (!url) return false;
    // The copy gives curl a terminated string, which a string_view does not promise.
    std::string text(destination);
    bool ok = false;
    if (curl_url_set(url, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        char* scheme = nullptr;
        char* host = nullptr;
        if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
            curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
            std::string s = scheme;
            ok = (s == "http" || s == "https") && host[0] != '\0';
        }
        curl_free(scheme);
        curl_free(host);
    }
    curl_url_cleanup(url);
    return ok;
}

SendResult send_pending(const std::filesystem::path& spool_dir, const std::string& destination,
                        std::chrono::steady_clock::time_point deadline) {
    // Converts the time point into the same atomic tick form the client's sender uses.
    Deadline limit{deadline.time_since_epoch().count()};
    return send_until(spool_dir, destination, limit);
}

Client::Client(Options options) : options_(std::move(options)) {}

std::unique_ptr<Client> Client::start(Options options) {
    bool expected = false;
    // A second start while a client lives returns nullptr; g_running stays set until that client's
    // destructor.
    if (!g_running.compare_exchange_strong(expected, true)) return nullptr;
    if (options.environment.empty()) {
        const char* env = std::getenv(kEnvironmentVariable);
        options.environment = env && *env ? env : std::string(kDefaultEnvironment);
    }
    std::unique_ptr<Client> client(new Client(std::move(options)));
    const auto& opts = client->options_;
    if (!opts.spool_dir.empty() && ensure_spool(opts.spool_dir, opts.create_spool) &&
        prepare_head(opts)) {
        // Copies the terminator too; this fits because ensure_spool checked the size.
        std::memcpy(g_spool, opts.spool_dir.c_str(), opts.spool_dir.native().size() + 1);
        g_crashing = 0;
        install_handlers();
        client->handlers_ = true;
        // The sender runs only when the spool was usable and the handlers were installed, so a bad
        // spool also means no sending.
        client->sends_ = valid_destination(opts.destination);
    }
    if (client->sends_) {
        Client* c = client.get();
        // The thread holds a raw pointer; the destructor joins it before the members are
        // destroyed, and result_ is read only after a join.
        c->sender_ = std::thread([c] {
            c->result_ = send_until(c->options_.spool_dir, c->options_.destination, c->deadline_);
        });
    }
    return client;
}

SendResult Client::wait_for_sending() {
    if (sender_.joinable()) sender_.join();
    // Without a sender thread this yields zero counts.
    return result_.value_or(SendResult{});
}

void Client::finish_sending() {
    const auto limit =
        (std::chrono::steady_clock::now() + options_.shutdown_timeout).time_since_epoch().count();
    auto current = deadline_.load();
    // Only lowers the deadline. From "never", a 2000 ms time-out sets now+2000ms; a later call
    // that computes a later limit leaves the earlier one in place. A failed compare-exchange
    // reloads current.
    while (limit < current && !deadline_.compare_exchange_weak(current, limit)) {
    }
}

// Order matters: shorten the deadline, join the sender, remove the handlers, then clear the head
// and release the slot so another start can succeed.
Client::~Client() {
    finish_sending();
    if (sender_.joinable()) sender_.join();
    if (handlers_) remove_handlers();
    g_head_len = 0;
    g_running = false;
}

}  // namespace qorb::crash

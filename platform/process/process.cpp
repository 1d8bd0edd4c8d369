#include "platform/process/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/deadline.hpp"
#include "common/descriptors.hpp"
#include "common/log.hpp"
#include "platform/process/child_descriptors.hpp"
#include "platform/process/child_end.hpp"
#include "platform/process/tools.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace qorb::process {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "qorb::process";

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() = default;
    Pipe(Pipe&& other) noexcept : fd{other.take(0), other.take(1)} {}
    Pipe& operator=(Pipe&&) = delete;
    ~Pipe() { close_both(); }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    void close_both() {
        close_end(0);
        close_end(1);
    }
    // The end `i`, no longer closed here.
    int take(int i) { return std::exchange(fd[i], -1); }
};

std::string errno_text(int e) {
    return std::strerror(e);
}

// posix_spawn's file actions and attributes; the child starts with default signal
// dispositions and an empty mask, whatever the spawning thread had, and with no descriptor but
// those its file actions set up: the caller's own sockets and files stay with the caller.
struct Spawn {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;

    Spawn() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &all);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;

    // Call once every file action is added: the closing must come after them.
    std::expected<pid_t, std::string> start(const Invocation& inv, char* const* env) {
        close_other_descriptors(actions, attr);
        std::vector<char*> argv;
        argv.reserve(inv.args.size() + 2);
        argv.push_back(const_cast<char*>(inv.program.c_str()));
        for (const auto& a : inv.args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid_t pid = -1;
        int rc = ::posix_spawn(&pid, inv.program.c_str(), &actions, &attr, argv.data(), env);
        if (rc != 0) return std::unexpected(fmt::format("{}: {}", inv.program, errno_text(rc)));
        return pid;
    }
};

}  // namespace

std::filesystem::path system_tool(std::string_view name) {
    return tools_dir() / std::string(name);
}

namespace {

// A child started with its three standard descriptors on pipes; only the parent's ends are
// open here: the write end of its input (unless there is no input to give) and the read ends
// of its output and error.
struct Piped {
    pid_t pid = -1;
    Pipe in, out, err;
};

std::expected<Piped, std::string> spawn_piped(const Invocation& inv) {
    Piped child;
    if (common::open_pipe(child.in.fd) != 0 || common::open_pipe(child.out.fd) != 0 ||
        common::open_pipe(child.err.fd) != 0)
        return std::unexpected(fmt::format("pipe: {}", errno_text(errno)));

    Spawn spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, child.in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, child.out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, child.err.fd[1], 2);
    auto started = spawn.start(inv, environ);
    if (!started) return std::unexpected(started.error());
    child.pid = *started;

    child.in.close_end(0);
    // Non-blocking, so that a child which does not read its input cannot stall the drain
    // of its output; a child that exits early must not kill us with SIGPIPE.
    ::fcntl(child.in.fd[1], F_SETFL, ::fcntl(child.in.fd[1], F_GETFL) | O_NONBLOCK);
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
    child.out.close_end(1);
    child.err.close_end(1);
    if (inv.input.empty()) child.in.close_end(1);
    return child;
}

// Collects the child, which has ended or is about to (killed, or both its outputs closed).
Output collected(pid_t pid, Output result) {
    int status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited < 0) {
        // Unknown outcome: never let it pass for an exit with status 0.
        result.wait_error = errno_text(errno);
        result.status = -1;
        return result;
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
        result.status = 128 + result.signal;
    }
    return result;
}

}  // namespace

std::expected<Output, std::string> run(const Invocation& inv) {
    auto started = spawn_piped(inv);
    if (!started) return std::unexpected(started.error());
    Piped& child = *started;
    const pid_t pid = child.pid;
    Pipe& in = child.in;
    Pipe& out = child.out;
    Pipe& err = child.err;

    Output result;
    std::size_t written = 0;
    const auto deadline = inv.timeout
                              ? std::optional(common::deadline_after(Clock::now(), *inv.timeout))
                              : std::nullopt;
    std::array<char, 16384> buf;
    while (out.fd[0] >= 0 || err.fd[0] >= 0) {
        std::array<pollfd, 3> fds{};
        nfds_t n = 0;
        int out_i = -1, err_i = -1, in_i = -1;
        if (out.fd[0] >= 0) fds[out_i = n++] = {out.fd[0], POLLIN, 0};
        if (err.fd[0] >= 0) fds[err_i = n++] = {err.fd[0], POLLIN, 0};
        if (in.fd[1] >= 0) fds[in_i = n++] = {in.fd[1], POLLOUT, 0};
        int wait_ms = -1;
        if (deadline) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            if (left.count() <= 0) {
                ::kill(pid, SIGKILL);
                result.timed_out = true;
                break;
            }
            // A deadline that never comes is more milliseconds than poll(2) takes.
            wait_ms = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
        }
        int ready = ::poll(fds.data(), n, wait_ms);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        auto drain = [&](int i, Pipe& p, std::string& into) {
            if (i < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) return;
            ssize_t got = ::read(p.fd[0], buf.data(), buf.size());
            if (got > 0)
                into.append(buf.data(), static_cast<std::size_t>(got));
            else if (got == 0 || errno != EINTR)
                p.close_end(0);
        };
        drain(out_i, out, result.out);
        drain(err_i, err, result.err);
        if (in_i >= 0 && (fds[in_i].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t put = ::write(in.fd[1], inv.input.data() + written, inv.input.size() - written);
            if (put > 0) written += static_cast<std::size_t>(put);
            if (put < 0 && errno != EINTR && errno != EAGAIN) written = inv.input.size();
            if (written >= inv.input.size()) in.close_end(1);
        }
    }
    in.close_end(1);
    return collected(pid, std::move(result));
}

namespace {

using asio::posix::stream_descriptor;
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Completes once the child behind `end` (open_end_watch) has ended, however long ago. The
// end raises its one event when it comes, and a wait queued after it would not see it:
// readiness, which stays once reached, is therefore looked at once the wait is queued.
template <class Token>
auto async_wait_end(stream_descriptor& end, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [&end](auto handler) {
            end.async_wait(stream_descriptor::wait_read, std::move(handler));
            pollfd ended{end.native_handle(), POLLIN, 0};
            if (::poll(&ended, 1, 0) > 0) end.cancel();
        },
        token);
}

asio::awaitable<void> drain(stream_descriptor& from, std::string& into) {
    std::array<char, 16384> buf;
    for (;;) {
        auto reading = from.async_read_some(asio::buffer(buf), kTuple);
        auto [ec, got] = co_await std::move(reading);
        into.append(buf.data(), got);
        if (ec) co_return;  // its end, or the time limit
    }
}

asio::awaitable<void> feed(stream_descriptor& to, const std::string& input) {
    if (!to.is_open()) co_return;
    // A child that stops reading, or ends, ends the feeding: what it did not take is dropped.
    auto writing = asio::async_write(to, asio::buffer(input), kTuple);
    co_await std::move(writing);
    asio::error_code ignored;
    to.close(ignored);
}

asio::awaitable<void> ended(stream_descriptor& end) {
    auto waiting = async_wait_end(end, kTuple);
    co_await std::move(waiting);
}

// On a strand of its own: the time limit cancels the loser of a race.
asio::awaitable<std::expected<Output, std::string>> watch(Invocation inv) {
    using namespace asio::experimental::awaitable_operators;
    // Whatever the caller does, the child is collected: it runs to its end or its time limit.
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    auto ex = co_await asio::this_coro::executor;
    auto started = spawn_piped(inv);
    if (!started) co_return std::unexpected(started.error());
    Piped& child = *started;
    auto watched = open_end_watch(child.pid);
    if (!watched) {
        ::kill(child.pid, SIGKILL);
        (void)collected(child.pid, Output{});  // killed: collected at once
        co_return std::unexpected(std::move(watched.error()));
    }
    stream_descriptor end(ex, *watched);
    stream_descriptor out(ex, child.out.take(0));
    stream_descriptor err(ex, child.err.take(0));
    stream_descriptor in(ex);
    if (child.in.fd[1] >= 0) in.assign(child.in.take(1));

    Output result;
    auto io = drain(out, result.out) && drain(err, result.err) && feed(in, inv.input) && ended(end);
    if (inv.timeout) {
        asio::steady_timer limit(ex, common::deadline_after(Clock::now(), *inv.timeout));
        auto expiry = limit.async_wait(kTuple);
        auto first = co_await (std::move(io) || std::move(expiry));
        if (first.index() == 1) {
            ::kill(child.pid, SIGKILL);
            result.timed_out = true;
            auto killed = async_wait_end(end, kTuple);
            co_await std::move(killed);
        }
    } else {
        co_await std::move(io);
    }
    co_return collected(child.pid, std::move(result));
}

// A bare name resolved to its system tool; refused as root when the tool is not trusted.
std::expected<Invocation, std::string> resolved(Invocation inv) {
    if (!inv.program.empty() && inv.program.front() == '/') return inv;
    if (::geteuid() == 0) {
        if (auto trusted = check_trusted_tool(tools_dir(), inv.program); !trusted) {
            log::error(kLogTarget, "Refusing to run {}: {}", inv.program, trusted.error());
            return std::unexpected(trusted.error());
        }
    }
    inv.program = system_tool(inv.program).string();
    return inv;
}

}  // namespace

asio::awaitable<std::expected<Output, std::string>> run_child(Invocation inv) {
    auto ex = co_await asio::this_coro::executor;
    auto watching = watch(std::move(inv));
    co_return co_await asio::co_spawn(runtime::new_strand(ex), std::move(watching),
                                      asio::use_awaitable);
}

std::expected<pid_t, std::string> start(const Invocation& inv,
                                        const std::filesystem::path& log_file,
                                        const std::vector<std::string>& env) {
    Spawn spawn;
    posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&spawn.actions, 1, log_file.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&spawn.actions, 1, 2);
    std::vector<std::string> all = env;
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    std::vector<char*> cenv;
    cenv.reserve(all.size() + 1);
    for (auto& e : all) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    return spawn.start(inv, cenv.data());
}

std::string failure_reason(std::string_view program, const Output& out) {
    if (!out.signalled()) return out.err;
    std::string reason = fmt::format("{} {}", program, kEndedBySignal);
    if (!out.err.empty()) reason += ": " + out.err;
    return reason;
}

std::expected<Output, std::string> SystemRunner::run(const Invocation& inv) {
    auto program = resolved(inv);
    if (!program) return std::unexpected(program.error());
    return process::run(*program);
}

asio::awaitable<std::expected<Output, std::string>> SystemRunner::run_async(Invocation inv) {
    auto program = resolved(std::move(inv));
    if (!program) co_return std::unexpected(program.error());
    auto running = run_child(std::move(*program));
    co_return co_await std::move(running);
}

asio::awaitable<std::expected<Output, std::string>> Runner::run_async(Invocation inv) {
    auto call = [this, inv = std::move(inv)] { return run(inv); };
    co_return co_await runtime::blocking(runtime::BlockingKind::children, std::move(call));
}

namespace {
SystemRunner g_system_runner;
std::atomic<Runner*> g_runner{nullptr};
}  // namespace

Runner& default_runner() {
    Runner* r = g_runner.load(std::memory_order_acquire);
    return r ? *r : g_system_runner;
}

void set_default_runner(Runner* runner) {
    g_runner.store(runner, std::memory_order_release);
}

}  // namespace qorb::process

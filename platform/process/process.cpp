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
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "common/deadline.hpp"
#include "common/descriptors.hpp"
#include "common/log.hpp"
#include "platform/process/child_descriptors.hpp"
#include "platform/process/tools.hpp"
#include "runtime/runtime.hpp"

extern char** environ;

namespace qorb::process {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kLogTarget = "qorb::process";

struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() { close_both(); }
    void close_end(int i) {
        if (fd[i] >= 0) ::close(fd[i]);
        fd[i] = -1;
    }
    void close_both() {
        close_end(0);
        close_end(1);
    }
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

std::expected<Output, std::string> run(const Invocation& inv) {
    Pipe in, out, err;
    if (common::open_pipe(in.fd) != 0 || common::open_pipe(out.fd) != 0 ||
        common::open_pipe(err.fd) != 0)
        return std::unexpected(fmt::format("pipe: {}", errno_text(errno)));

    Spawn spawn;
    posix_spawn_file_actions_adddup2(&spawn.actions, in.fd[0], 0);
    posix_spawn_file_actions_adddup2(&spawn.actions, out.fd[1], 1);
    posix_spawn_file_actions_adddup2(&spawn.actions, err.fd[1], 2);
    auto started = spawn.start(inv, environ);
    if (!started) return std::unexpected(started.error());
    const pid_t pid = *started;

    in.close_end(0);
    // Non-blocking, so that a child which does not read its input cannot stall the drain
    // of its output; a child that exits early must not kill us with SIGPIPE.
    ::fcntl(in.fd[1], F_SETFL, ::fcntl(in.fd[1], F_GETFL) | O_NONBLOCK);
    static std::once_flag ignore_sigpipe;
    std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
    out.close_end(1);
    err.close_end(1);

    Output result;
    std::size_t written = 0;
    if (inv.input.empty()) in.close_end(1);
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
    if (!inv.program.empty() && inv.program.front() == '/') return process::run(inv);
    if (::geteuid() == 0) {
        if (auto trusted = check_trusted_tool(tools_dir(), inv.program); !trusted) {
            log::error(kLogTarget, "Refusing to run {}: {}", inv.program, trusted.error());
            return std::unexpected(trusted.error());
        }
    }
    Invocation resolved = inv;
    resolved.program = system_tool(inv.program).string();
    return process::run(resolved);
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

asio::awaitable<std::expected<Output, std::string>> run_async(Runner& runner, Invocation inv) {
    auto call = [&runner, inv = std::move(inv)] { return runner.run(inv); };
    co_return co_await runtime::blocking(std::move(call));
}

}  // namespace qorb::process

/*
 * Runs a wireguard-go peer inside a network namespace for system tests, using child processes
 * started without a shell. start_program, wait_program, stop_program and run_program spawn, poll,
 * end and time-limit those children. WireGuardGoPeer uses them in order: the constructor picks
 * names, make_namespace creates the namespace, and start launches wireguard-go there, configures
 * it with wg and brings its interface up. The destructor undoes each step that was taken. Keys
 * reach wg through files in a temporary directory, and open_socket_inside and start_inside give a
 * test a way into the namespace.
 */
#include "platform/wgengine/tests/wireguard_go_peer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

// This is the current process's environment, which start_program copies so children inherit it.
extern char** environ;

namespace qorb::wgengine::testing {
namespace {

using namespace std::chrono_literals;

// Produces libsodium's original-variant base64 of the 32-byte key. The buffer size counts the
// terminating NUL, so the array converts to std::string directly.
std::string base64(const Key& k) {
    char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
    return out;
}

// Falls back to a default list when PATH is unset, and always appends the sbin directories so
// tools kept there are found. The loop walks colon-separated segments. An npos from find is
// clamped to the end, and start reaching size+1 stops the loop.
bool on_path(const std::string& tool) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    dirs += ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        if (access((dirs.substr(start, end - start) + "/" + tool).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Writes the key as one base64 line to a file created with mode 0600, truncating any earlier
// content. A short or failed write returns false.
bool write_secret(const std::string& path, const Key& k) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string text = base64(k) + "\n";
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

}  // namespace

// Builds NULL-terminated argv and envp arrays, where envp is this process's environment followed
// by `env`. posix_spawnp searches PATH. On failure it returns -1 and no child exists.
pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data()) != 0) return -1;
    return pid;
}

// Polls with WNOHANG every 10 ms; the do-while polls at least once, even for timeout 0. A child
// killed by signal 15 reports 128 + 15 = 143. It returns nothing on timeout or when waitpid fails.
std::optional<int> wait_program(pid_t pid, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    do {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (r < 0) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return std::nullopt;
}

// A pid of -1 or 0 returns at once. The final wait after SIGKILL reaps the child.
void stop_program(pid_t pid, int grace_ms) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (wait_program(pid, grace_ms)) return;
    kill(pid, SIGKILL);
    wait_program(pid, grace_ms);
}

// A child still running at the deadline is stopped and reaped before nothing is returned.
std::optional<int> run_program(const std::vector<std::string>& argv, int timeout_ms) {
    const pid_t pid = start_program(argv);
    if (pid < 0) return std::nullopt;
    auto status = wait_program(pid, timeout_ms);
    if (!status) stop_program(pid);
    return status;
}

// Checks in order and reports only the first failure: the effective uid must be 0, then each tool
// must be found by on_path.
std::optional<std::string> missing_requirement() {
    if (geteuid() != 0) return "needs root for network namespaces";
    for (const char* tool : {"ip", "wg", "wireguard-go", "ping"})
        if (!on_path(tool)) return std::string("needs ") + tool;
    return std::nullopt;
}

// Names carry the pid and a counter, the form tests/tools/qorb-netns-add sweeps once their
// process is gone (a killed run leaves them behind, and pids come round again).
WireGuardGoPeer::WireGuardGoPeer() {
    // This counter is shared by every peer in the process. Pid 4242 gives "qorb-w4242x0" and
    // "qwq4242x0", and the next peer gets suffix x1.
    static std::atomic<unsigned> made{0};
    const std::string tag = std::to_string(getpid()) + "x" + std::to_string(made++);
    netns_ = "qorb-w" + tag;
    ifname_ = "qwq" + tag;
}

// Stops wireguard-go first, then deletes the namespace and its /etc/netns directory and the
// temporary directory of key files. Last, it wipes the private key from memory.
WireGuardGoPeer::~WireGuardGoPeer() {
    stop_program(wg_pid_);
    if (netns_made_) {
        run_program({"ip", "netns", "del", netns_});
        std::error_code ignored;
        std::filesystem::remove_all("/etc/netns/" + netns_, ignored);
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
    sodium_memzero(private_.data(), private_.size());
}

bool WireGuardGoPeer::make_namespace(std::string& error) {
    netns_made_ = true;  // the name carries our pid: deleting it can only remove our own
    // The script gets the namespace name and up to 180 s. Any result but exit status 0, including
    // a timeout, is an error.
    if (run_program({QORB_SOURCE_DIR "/tests/tools/qorb-netns-add", netns_}, 180'000) != 0)
        return error = "qorb-netns-add failed", false;
    return true;
}

// Needs make_namespace first, since wireguard-go is launched through `ip netns exec` into that
// namespace.
bool WireGuardGoPeer::start(const Key& our_public, const std::optional<Key>& preshared,
                            unsigned short our_port, std::string& error) {
    char dir_template[] = "/tmp/qorb-wgengine-XXXXXX";
    // mkdtemp fills in the XXXXXX in place. The directory holds the key files until the destructor
    // removes it.
    if (!mkdtemp(dir_template)) return error = "mkdtemp failed", false;
    dir_ = dir_template;
    private_ = random_private_key();
    public_ = public_key_of(private_);

    const std::string socket_path = "/var/run/wireguard/" + ifname_ + ".sock";
    unlink(socket_path.c_str());  // our own name: a socket there is an earlier process's
    wg_pid_ = start_program(
        {"ip", "netns", "exec", netns_, "wireguard-go", ifname_},
        {"WG_PROCESS_FOREGROUND=1", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"});
    if (wg_pid_ < 0) return error = "wireguard-go did not start", false;
    // Waits up to 100 rounds of 50 ms, about 5 s, for the socket. Each round waits on the child
    // itself, so an early exit is noticed. wg_pid_ then becomes -1, because that child was already
    // reaped and must not be signalled later.
    for (int i = 0; i < 100 && access(socket_path.c_str(), F_OK) != 0; ++i) {
        if (wait_program(wg_pid_, 50)) return error = "wireguard-go exited", wg_pid_ = -1, false;
    }
    if (access(socket_path.c_str(), F_OK) != 0) return error = "wireguard-go has no socket", false;

    // Keys are handed to wg as file paths, so they never appear on a command line.
    const std::string key_file = dir_ + "/private", psk_file = dir_ + "/preshared";
    if (!write_secret(key_file, private_)) return error = "key file", false;
    std::vector<std::string> set = {"ip",
                                    "netns",
                                    "exec",
                                    netns_,
                                    "wg",
                                    "set",
                                    ifname_,
                                    "listen-port",
                                    std::to_string(kPeerPort),
                                    "private-key",
                                    key_file,
                                    "peer",
                                    base64(our_public),
                                    "allowed-ips",
                                    "10.66.0.2/32"};
    if (preshared) {
        if (!write_secret(psk_file, *preshared)) return error = "psk file", false;
        set.insert(set.end(), {"preshared-key", psk_file});
    }
    // With our_port 0 no endpoint is set.
    if (our_port) set.insert(set.end(), {"endpoint", "127.0.0.1:" + std::to_string(our_port)});
    if (run_program(set) != 0) return error = "wg set failed", false;
    // The address and link-up are applied only after wg set succeeded. Either failure aborts
    // start.
    if (run_program({"ip", "-n", netns_, "addr", "add", "10.66.0.1/24", "dev", ifname_}) != 0 ||
        run_program({"ip", "-n", netns_, "link", "set", ifname_, "up"}) != 0)
        return error = "interface set-up failed", false;
    return true;
}

// The result is written by the thread and read only after join. It stays -1 when the namespace
// file cannot be opened, setns fails, or socket or bind fails. Port 0 lets the kernel choose the
// port.
int WireGuardGoPeer::open_socket_inside() const {
    int result = -1;
    // setns changes only the calling thread, so a short-lived thread enters the namespace,
    // makes the socket (which stays in that namespace) and ends.
    std::thread enter([&] {
        const int ns = open(("/var/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
        if (ns < 0) return;
        const bool entered = setns(ns, CLONE_NEWNET) == 0;
        close(ns);
        if (!entered) return;
        const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
            result = s;
        else if (s >= 0)
            close(s);
    });
    enter.join();
    return result;
}

// Prefixes argv with `ip netns exec <name>`. The returned pid belongs to the caller, to wait on or
// stop.
pid_t WireGuardGoPeer::start_inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> full = {"ip", "netns", "exec", netns_};
    full.insert(full.end(), argv.begin(), argv.end());
    return start_program(full);
}

}  // namespace qorb::wgengine::testing

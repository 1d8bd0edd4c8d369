/*
 * Builds and tears down a three-namespace test network (client, router, peer) by running `ip`,
 * `wg` and wireguard-go as child processes. create() picks a tag and subnet from the pid and a
 * process-wide counter, then build() runs a setup script and a fixed list of `ip` steps; every
 * later name and address comes from that tag and subnet. Programs started through spawn() or
 * start_wireguard_peer() are recorded in children_, logs_ and wg_sockets_ so the destructor can
 * end them, remove their files and then delete the namespaces. exec(), check() and NetnsRunner
 * route commands through `ip netns exec`, while enter() moves the calling thread itself.
 */
#include "tests/lib/netns.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace qorb::testkit {
namespace {

using namespace std::chrono_literals;

// Searched in this order, so a tool present in several directories is taken from the first; PATH
// is never consulted.
constexpr std::string_view kToolDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin"};
// Default for any command run through run_checked that sets no timeout of its own.
constexpr auto kCommandTimeout = 20s;
// The namespace script waits up to two minutes for the machine-wide lock it sweeps under.
constexpr auto kAddNamespacesTimeout = 180s;

// Per-namespace resolver folder that `ip netns exec` reads; the destructor removes it along with
// its namespace.
std::filesystem::path resolver_config_dir(const std::string& ns) {
    return std::filesystem::path("/etc/netns") / ns;
}
// How long start_wireguard_peer polls for the control socket before giving up.
constexpr auto kPeerStartTimeout = 5s;
// Wait after SIGTERM before SIGKILL, and again after SIGKILL, so ending one child takes at most
// twice this.
constexpr auto kStopGrace = 2s;

// Strips only trailing newlines and spaces; tool output such as a key from `wg genkey` ends in a
// newline that must not reach the next command.
std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Turns a non-zero exit into an error naming the full command line, its status, whether it timed
// out and its trimmed standard error; on success only standard output is returned, untrimmed.
std::expected<std::string, std::string> run_checked(process::Invocation inv) {
    // A caller's own timeout, such as the longer one for the namespace script, is kept.
    if (!inv.timeout) inv.timeout = kCommandTimeout;
    auto out = process::run(inv);
    if (!out) return std::unexpected(out.error());
    if (!out->success()) {
        std::string line = inv.program;
        for (const auto& a : inv.args) line += " " + a;
        return std::unexpected(fmt::format("{} failed ({}{}): {}", line, out->status,
                                           out->timed_out ? ", timed out" : "", trim(out->err)));
    }
    return std::move(out->out);
}

// Returns trimmed output, so keys come back without their newline and can be fed straight into the
// next `wg` call.
std::expected<std::string, std::string> wg_tool(std::vector<std::string> args,
                                                std::string input = {}) {
    auto wg = find_tool("wg");
    if (!wg) return std::unexpected(std::string("wg not found"));
    auto out = run_checked({*wg, std::move(args), std::nullopt, std::move(input)});
    if (!out) return out;
    return trim(std::move(*out));
}

// Waits for a pid without blocking longer than `limit`; true when it ended.
bool reap_within(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means the pid is no longer a child that can be waited for, for instance one
        // already reaped by an earlier waitpid; that counts as ended so callers do not go on to
        // SIGKILL.
        if (r == pid || (r < 0 && errno == ECHILD)) return true;
        // Polls every 20 ms, so a 2 s limit makes about 100 checks.
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Shared by every topology of this process; with the pid it makes each tag distinct, e.g. pid 4321
// and count 2 give the tag "4321x2".
std::atomic<unsigned> g_counter{0};

}  // namespace

std::optional<std::string> find_tool(std::string_view name) {
    for (auto dir : kToolDirs) {
        auto path = std::filesystem::path(dir) / std::string(name);
        // X_OK checks that the caller may execute the file; the first match is returned as an
        // absolute path.
        if (::access(path.c_str(), X_OK) == 0) return path.string();
    }
    return std::nullopt;
}

bool ci_mode() {
    const char* ci = std::getenv("CI");
    // Only the exact value "true" counts; "1" or "TRUE" do not.
    return ci && std::string_view(ci) == "true";
}

std::optional<std::string> missing_system_requirements(
    std::initializer_list<std::string_view> tools) {
    // Root is checked first, so a non-root run reports that even when tools are missing as well.
    if (::geteuid() != 0)
        return std::string("needs root (network namespaces, TUN devices, routes)");
    for (auto tool : tools)
        if (!find_tool(tool)) return fmt::format("needs the tool {}", tool);
    // Requires both read and write access to the TUN device node.
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return std::string("needs /dev/net/tun");
    return std::nullopt;
}

std::expected<KeyPair, std::string> generate_keypair() {
    auto priv = wg_tool({"genkey"});
    if (!priv) return std::unexpected(priv.error());
    // The private key is fed back through standard input with a newline, so it never appears on a
    // command line.
    auto pub = wg_tool({"pubkey"}, *priv + "\n");
    if (!pub) return std::unexpected(pub.error());
    return KeyPair{*priv, *pub};
}

std::expected<std::string, std::string> generate_preshared_key() {
    return wg_tool({"genpsk"});
}

// Prefixes the invocation with `ip netns exec NS`, resolving a bare program name through
// process::system_tool first and passing an absolute path unchanged; the timeout and input of the
// original invocation are kept.
std::expected<process::Output, std::string> NetnsRunner::run(const process::Invocation& inv) {
    std::vector<std::string> args{"netns", "exec", ns_};
    args.push_back(inv.program.starts_with('/') ? inv.program
                                                : process::system_tool(inv.program).string());
    args.insert(args.end(), inv.args.begin(), inv.args.end());
    return process::run({topology_.ip_program(), std::move(args), inv.timeout, inv.input});
}

// ---- Topology ------------------------------------------------------------------------------

NetnsTopology::NetnsTopology(std::string tag, unsigned subnet)
    : tag_(std::move(tag)),
      subnet_(subnet),
      client_("qorb-c" + tag_),
      router_("qorb-r" + tag_),
      peer_("qorb-p" + tag_) {}

std::expected<std::unique_ptr<NetnsTopology>, std::string> NetnsTopology::create() {
    // fetch_add returns the previous value, so the first topology of a process gets counter 0.
    const unsigned n = g_counter.fetch_add(1);
    const auto pid = static_cast<unsigned>(::getpid());
    std::unique_ptr<NetnsTopology> topology(
        new NetnsTopology(fmt::format("{}x{}", pid, n), (pid + n) % 256));
    // ip_ is needed by build() and by the destructor; if the lookup fails, the topology is
    // destroyed with no namespaces recorded, so nothing is deleted.
    auto ip = find_tool("ip");
    if (!ip) return std::unexpected(std::string("ip not found"));
    topology->ip_ = *ip;
    // Returning the error destroys the topology, and its destructor deletes the namespaces
    // recorded before the script ran.
    if (auto built = topology->build(); !built) return std::unexpected(built.error());
    return topology;
}

std::expected<void, std::string> NetnsTopology::build() {
    // The script sweeps what killed runs left behind (pids come round again) and gives each
    // namespace its loopback and its own resolver configuration. The names carry this
    // process's pid, so the destructor may delete all of them whatever the script got to.
    namespaces_ = {client_, router_, peer_};
    if (auto r = run_checked({QORB_SOURCE_DIR "/tests/tools/qorb-netns-add",
                              {client_, router_, peer_},
                              kAddNamespacesTimeout});
        !r)
        return std::unexpected(r.error());
    // Created inside the namespaces directly, so no name ever appears in the host's namespace.
    const std::string c_if = client_interface(), rc_if = "qrc" + tag_, rp_if = "qrp" + tag_,
                      p_if = "qp" + tag_;
    // The subnet fills the third octet of every underlay address; in each /30 the router holds .1
    // and the outer namespace .2.
    const std::string x = std::to_string(subnet_);
    // Order matters: veth pairs exist before addresses go on them, links are up before the default
    // routes through the router are added, and forwarding in the router lets client traffic reach
    // the peer.
    const std::vector<std::vector<std::string>> steps = {
        {ip_, "-n", client_, "link", "add", c_if, "type", "veth", "peer", "name", rc_if, "netns",
         router_},
        {ip_, "-n", peer_, "link", "add", p_if, "type", "veth", "peer", "name", rp_if, "netns",
         router_},
        {ip_, "-n", client_, "addr", "add", client_ip() + "/30", "dev", c_if},
        {ip_, "-n", router_, "addr", "add", router_client_ip() + "/30", "dev", rc_if},
        {ip_, "-n", router_, "addr", "add", router_peer_ip() + "/30", "dev", rp_if},
        {ip_, "-n", peer_, "addr", "add", peer_ip() + "/30", "dev", p_if},
        {ip_, "-n", client_, "link", "set", c_if, "up"},
        {ip_, "-n", router_, "link", "set", rc_if, "up"},
        {ip_, "-n", router_, "link", "set", rp_if, "up"},
        {ip_, "-n", peer_, "link", "set", p_if, "up"},
        {ip_, "-n", client_, "route", "add", "default", "via", router_client_ip()},
        {ip_, "-n", peer_, "route", "add", "default", "via", router_peer_ip()},
        {ip_, "netns", "exec", router_, "sysctl", "-q", "-w", "net.ipv4.ip_forward=1"},
    };
    // Stops at the first failure without undoing earlier steps; deleting the namespaces in the
    // destructor removes their links and routes too.
    for (const auto& step : steps) {
        // The first element of a step is the program, the rest are its arguments.
        std::vector<std::string> args(step.begin() + 1, step.end());
        if (auto r = run_checked({step.front(), std::move(args)}); !r)
            return std::unexpected(r.error());
    }
    return {};
}

// Children are ended newest first, then sockets and logs are removed, and the namespaces the
// programs ran in are deleted last.
NetnsTopology::~NetnsTopology() {
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        ::kill(*it, SIGTERM);
        if (!reap_within(*it, kStopGrace)) {
            ::kill(*it, SIGKILL);
            reap_within(*it, kStopGrace);
        }
    }
    // wireguard-go removes its socket on a clean exit; not after SIGKILL.
    std::error_code ignored;
    for (const auto& sock : wg_sockets_) std::filesystem::remove(sock, ignored);
    // A failed test keeps the programs' output for the reader.
    if (!::testing::Test::HasFailure())
        for (const auto& log : logs_) std::filesystem::remove(log, ignored);
    // Deletes peer, router, then client; each result is ignored so every name is tried.
    for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
        process::Invocation del{ip_, {"netns", "del", *it}, kCommandTimeout};
        (void)process::run(del);
        std::filesystem::remove_all(resolver_config_dir(*it), ignored);
    }
}

// Client end of the client/router /30; e.g. subnet 227 gives 198.18.227.2.
std::string NetnsTopology::client_ip() const {
    return fmt::format("198.18.{}.2", subnet_);
}
std::string NetnsTopology::router_client_ip() const {
    return fmt::format("198.18.{}.1", subnet_);
}
std::string NetnsTopology::router_peer_ip() const {
    return fmt::format("198.19.{}.1", subnet_);
}
std::string NetnsTopology::peer_ip() const {
    return fmt::format("198.19.{}.2", subnet_);
}
std::string NetnsTopology::client_interface() const {
    return "qc" + tag_;
}
// Default address the peer allows for the client, as a /32, in start_wireguard_peer.
std::string NetnsTopology::client_tunnel_ip() const {
    return fmt::format("10.66.{}.2", subnet_);
}
// Default tunnel address of the WireGuard peer, used with /24.
std::string NetnsTopology::peer_tunnel_ip() const {
    return fmt::format("10.66.{}.1", subnet_);
}

// Unlike check, a non-zero exit comes back as an Output, not an error; only a failure to run is an
// error, and the timeout is always the 20 s default.
std::expected<process::Output, std::string> NetnsTopology::exec(const std::string& ns,
                                                                std::vector<std::string> argv,
                                                                std::string input) const {
    std::vector<std::string> args{"netns", "exec", ns};
    args.insert(args.end(), std::make_move_iterator(argv.begin()),
                std::make_move_iterator(argv.end()));
    return process::run({ip_, std::move(args), kCommandTimeout, std::move(input)});
}

std::expected<std::string, std::string> NetnsTopology::check(const std::string& ns,
                                                             std::vector<std::string> argv,
                                                             std::string input) const {
    std::vector<std::string> args{"netns", "exec", ns};
    args.insert(args.end(), std::make_move_iterator(argv.begin()),
                std::make_move_iterator(argv.end()));
    // Passing no timeout lets run_checked apply the 20 s default.
    return run_checked({ip_, std::move(args), std::nullopt, std::move(input)});
}

// ---- Entering a namespace ------------------------------------------------------------------

NetnsTopology::Entered::Entered(Entered&& other) noexcept
    : original_(std::exchange(other.original_, -1)) {}

// A moved-from guard holds -1 and does nothing; otherwise the thread returns to its own namespace
// and the descriptor is closed.
NetnsTopology::Entered::~Entered() {
    if (original_ < 0) return;
    ::setns(original_, CLONE_NEWNET);
    ::close(original_);
}

std::expected<NetnsTopology::Entered, std::string> NetnsTopology::enter(
    const std::string& ns) const {
    // Opens the calling thread's namespace rather than the process's, since setns below moves only
    // this thread.
    const int original = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (original < 0)
        return std::unexpected(fmt::format("own namespace: {}", std::strerror(errno)));
    const std::string path = "/var/run/netns/" + ns;
    const int target = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
        // errno is saved before close() can overwrite it.
        const int e = errno;
        ::close(original);
        return std::unexpected(fmt::format("{}: {}", path, std::strerror(e)));
    }
    // The target descriptor is closed whether setns worked or not; the original stays open inside
    // the returned guard.
    const int rc = ::setns(target, CLONE_NEWNET);
    const int e = errno;
    ::close(target);
    if (rc != 0) {
        ::close(original);
        return std::unexpected(fmt::format("setns {}: {}", ns, std::strerror(e)));
    }
    return Entered(original);
}

// ---- Long-running programs -----------------------------------------------------------------

std::expected<pid_t, std::string> NetnsTopology::spawn(const std::string& ns,
                                                       std::vector<std::string> argv,
                                                       const std::string& log_file,
                                                       std::vector<std::string> env) {
    // argv is copied rather than moved so argv.front() stays valid for the error message below.
    std::vector<std::string> args{"netns", "exec", ns};
    args.insert(args.end(), argv.begin(), argv.end());
    std::error_code ignored;
    std::filesystem::remove(log_file, ignored);  // a fresh log for each start
    auto started = process::start({ip_, std::move(args)}, log_file, env);
    if (!started)
        return std::unexpected(fmt::format("spawn {}: {}", argv.front(), started.error()));
    const pid_t pid = *started;
    // Recorded only after a successful start, so the destructor and stop() act only on pids this
    // topology created.
    children_.push_back(pid);
    logs_.push_back(log_file);
    return pid;
}

void NetnsTopology::stop(pid_t pid) {
    auto it = std::find(children_.begin(), children_.end(), pid);
    if (it == children_.end()) return;  // never a process we did not start
    ::kill(pid, SIGTERM);
    // Same escalation as the destructor; the pid then leaves children_, so the destructor never
    // signals it again.
    if (!reap_within(pid, kStopGrace)) {
        ::kill(pid, SIGKILL);
        reap_within(pid, kStopGrace);
    }
    children_.erase(it);
}

std::expected<WireGuardPeer, std::string> NetnsTopology::start_wireguard_peer(
    WireGuardPeerConfig config) {
    // Both tools are checked up front, so no key is generated and no process started when either
    // is missing.
    auto wireguard_go = find_tool("wireguard-go");
    auto wg = find_tool("wg");
    if (!wireguard_go || !wg) return std::unexpected(std::string("wireguard-go or wg not found"));

    WireGuardPeer peer;
    // Generated keys end up in peer.keys, so the caller learns the peer's public key.
    if (!config.keys) {
        auto keys = generate_keypair();
        if (!keys) return std::unexpected(keys.error());
        config.keys = *keys;
    }
    peer.keys = *config.keys;
    // The interface name depends only on the tag, so a topology has one peer interface name.
    peer.interface = fmt::format("qwg{}", tag_);
    peer.endpoint = fmt::format("{}:{}", peer_ip(), config.listen_port);
    peer.tunnel_address = config.tunnel_address.value_or(peer_tunnel_ip() + "/24");
    const std::string allowed = config.allowed_ips.value_or(client_tunnel_ip() + "/32");

    const std::string socket = "/var/run/wireguard/" + peer.interface + ".sock";
    // Recorded before spawning, so the destructor removes the socket even if a later step fails.
    wg_sockets_.push_back(socket);
    // The name is this process's own: a socket there is what an earlier process with the same
    // pid left, and waiting for it to appear would not wait for this peer.
    std::error_code ignored;
    std::filesystem::remove(socket, ignored);
    auto pid =
        spawn(peer_, {*wireguard_go, peer.interface}, fmt::format("/tmp/{}.log", peer.interface),
              {"WG_PROCESS_FOREGROUND=1", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1"});
    if (!pid) return std::unexpected(pid.error());
    peer.pid = *pid;

    const auto deadline = std::chrono::steady_clock::now() + kPeerStartTimeout;
    // The control socket's appearance signals readiness; polled every 20 ms up to the 5 s limit.
    while (!std::filesystem::exists(socket)) {
        int status = 0;
        // An early exit is reaped here and dropped from children_, so the destructor does not
        // signal a pid that may since belong to another process.
        if (::waitpid(peer.pid, &status, WNOHANG) == peer.pid) {
            children_.erase(std::find(children_.begin(), children_.end(), peer.pid));
            return std::unexpected(
                fmt::format("wireguard-go exited early; see /tmp/{}.log", peer.interface));
        }
        // On timeout the process stays in children_, and the destructor ends it.
        if (std::chrono::steady_clock::now() > deadline)
            return std::unexpected(std::string("wireguard-go did not open its control socket"));
        std::this_thread::sleep_for(20ms);
    }

    // Keys go through standard input, never through the command line.
    auto set_key = check(peer_,
                         {*wg, "set", peer.interface, "private-key", "/dev/stdin", "listen-port",
                          std::to_string(config.listen_port)},
                         peer.keys.private_key + "\n");
    if (!set_key) return std::unexpected(set_key.error());
    std::vector<std::string> set_peer = {
        *wg, "set", peer.interface, "peer", config.client_public_key, "allowed-ips", allowed};
    std::string input;
    // Each `wg set` call reads at most one key from standard input, so the private key and the
    // pre-shared key go in separate calls.
    if (config.preshared_key) {
        set_peer.insert(set_peer.end(), {"preshared-key", "/dev/stdin"});
        input = *config.preshared_key + "\n";
    }
    if (auto r = check(peer_, set_peer, input); !r) return std::unexpected(r.error());
    // Address and link-up run inside the peer namespace through check, with the absolute `ip`
    // path.
    for (std::vector<std::string> step : {
             std::vector<std::string>{ip_, "addr", "add", peer.tunnel_address, "dev",
                                      peer.interface},
             std::vector<std::string>{ip_, "link", "set", peer.interface, "up"},
         })
        if (auto r = check(peer_, std::move(step)); !r) return std::unexpected(r.error());
    return peer;
}

}  // namespace qorb::testkit

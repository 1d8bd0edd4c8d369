#pragma once
// Network namespaces for system tests: a client, a router and a peer, wired with veth pairs
// on the project's own underlay, plus a WireGuard peer (Debian's wireguard-go, configured
// with `wg`) inside the peer namespace.
//
//   client ns                    router ns                          peer ns
//   198.18.X.2/30 ---- veth ---- 198.18.X.1/30 | 198.19.X.1/30 ---- veth ---- 198.19.X.2/30
//   default via 198.18.X.1       forwarding on                      default via 198.19.X.1
//                                                                   wireguard-go: 10.66.X.1/24
//
// The router sits in between because `route -n get` of an on-link host has no gateway: the
// client reaches the peer only through a gateway, as a real client reaches its server.
//
// Every name (namespaces, interfaces, the wireguard-go control socket) carries the test's pid
// and a per-process counter, so parallel tests never meet. The destructor ends only the
// processes this topology started (by pid) and deletes only its own namespaces; what a killed
// run leaves behind is swept by the next creation (tests/tools/qorb-netns-add).
//
//   TEST(Tunnel, Handshakes) {
//       QORB_REQUIRE_SYSTEM("ip", "wg", "wireguard-go");
//       auto net = qorb::testkit::NetnsTopology::create();
//       ASSERT_TRUE(net) << net.error();
//       auto keys = qorb::testkit::generate_keypair();
//       auto peer = (*net)->start_wireguard_peer({.client_public_key = keys->public_key});
//       ...
//       auto inside = (*net)->enter((*net)->client());  // this thread only, until it ends
//   }
//
// Threads inherit the network namespace of the thread that creates them: enter the client
// namespace first, then create a runtime whose threads should live there.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/process.hpp"

namespace qorb::testkit {

// The reason a system test cannot run here (not root, a tool missing, no TUN device), or
// nothing. Tools are looked up in the system directories, not through PATH.
std::optional<std::string> missing_system_requirements(
    std::initializer_list<std::string_view> tools);
// CI=true: a system test that cannot run fails instead of skipping.
bool ci_mode();

// Skips the test (or fails it under CI=true) when root or a tool is missing.
#define QORB_REQUIRE_SYSTEM(...)                                                            \
    do {                                                                                    \
        if (auto qorb_why_ = ::qorb::testkit::missing_system_requirements({__VA_ARGS__})) { \
            if (::qorb::testkit::ci_mode()) FAIL() << *qorb_why_;                           \
            GTEST_SKIP() << *qorb_why_;                                                     \
        }                                                                                   \
    } while (0)

// The absolute path of a system tool, searched in /usr/sbin, /usr/bin, /sbin and /bin.
std::optional<std::string> find_tool(std::string_view name);

struct KeyPair {
    std::string private_key;  // base64
    std::string public_key;   // base64
};
// A fresh WireGuard key pair from `wg genkey` / `wg pubkey`.
std::expected<KeyPair, std::string> generate_keypair();
// A fresh pre-shared key from `wg genpsk`.
std::expected<std::string, std::string> generate_preshared_key();

struct WireGuardPeerConfig {
    std::string client_public_key;             // the peer's only peer
    std::optional<std::string> preshared_key;  // base64
    std::optional<KeyPair> keys;               // the peer's own; generated when absent
    std::uint16_t listen_port = 51820;
    // Defaults: the client's tunnel address 10.66.X.2/32 and 10.66.X.1/24 for the peer.
    std::optional<std::string> allowed_ips;
    std::optional<std::string> tunnel_address;
};

struct WireGuardPeer {
    pid_t pid = -1;
    std::string interface;       // inside the peer namespace
    KeyPair keys;                // the peer's own
    std::string endpoint;        // "198.19.X.2:port", as the client configures it
    std::string tunnel_address;  // "10.66.X.1/24"
};

class NetnsTopology;

// Each namespace's own /etc/resolv.conf, as programs run in it through `ip netns exec` see it
// (/etc/netns/NAME/resolv.conf on the host, written by tests/tools/qorb-netns-add).
inline constexpr const char* kNamespaceResolvConf = "nameserver 127.0.0.1\n";

// Runs the system tools (route, ifconfig, ...) inside one namespace of a topology: the bare
// name resolves to the build's stand-in as with process::SystemRunner, and the program runs
// under `ip netns exec`. Useful because the threads that start children live in whatever
// namespace created them.
class NetnsRunner final : public process::Runner {
  public:
    NetnsRunner(const NetnsTopology& topology, std::string ns)
        : topology_(topology), ns_(std::move(ns)) {}
    std::expected<process::Output, std::string> run(const process::Invocation& inv) override;

  private:
    const NetnsTopology& topology_;
    std::string ns_;
};

class NetnsTopology {
  public:
    // Builds the three namespaces; on a failure everything made so far is removed again.
    static std::expected<std::unique_ptr<NetnsTopology>, std::string> create();
    ~NetnsTopology();
    NetnsTopology(const NetnsTopology&) = delete;
    NetnsTopology& operator=(const NetnsTopology&) = delete;

    const std::string& client() const { return client_; }
    const std::string& router() const { return router_; }
    const std::string& peer() const { return peer_; }

    // X in the addresses above (0-255).
    unsigned subnet() const { return subnet_; }
    std::string client_ip() const;         // 198.18.X.2
    std::string router_client_ip() const;  // 198.18.X.1
    std::string router_peer_ip() const;    // 198.19.X.1
    std::string peer_ip() const;           // 198.19.X.2
    std::string client_interface() const;  // the client's veth, inside the client namespace
    std::string client_tunnel_ip() const;  // 10.66.X.2
    std::string peer_tunnel_ip() const;    // 10.66.X.1

    // Runs a program inside a namespace (`ip netns exec`) and waits for it. The program is
    // looked up by `ip` through PATH unless it is absolute.
    std::expected<process::Output, std::string> exec(const std::string& ns,
                                                     std::vector<std::string> argv,
                                                     std::string input = {}) const;
    // Like exec, but a non-zero exit is an error carrying the command and its standard error.
    std::expected<std::string, std::string> check(const std::string& ns,
                                                  std::vector<std::string> argv,
                                                  std::string input = {}) const;

    // Moves the calling thread into a namespace until the returned guard is destroyed.
    class Entered {
      public:
        Entered(Entered&& other) noexcept;
        Entered& operator=(Entered&&) = delete;
        ~Entered();

      private:
        friend class NetnsTopology;
        explicit Entered(int original) : original_(original) {}
        int original_ = -1;
    };
    std::expected<Entered, std::string> enter(const std::string& ns) const;

    // Starts wireguard-go in the peer namespace, configures it with `wg` and the tunnel
    // address, and waits until it listens. Stopped by the destructor.
    std::expected<WireGuardPeer, std::string> start_wireguard_peer(WireGuardPeerConfig config);

    // Starts a long-running program inside a namespace with its output in `log_file`; the
    // destructor ends it, and removes the log unless the test has failed. Returns its pid (`ip
    // netns exec` replaces itself with the program).
    std::expected<pid_t, std::string> spawn(const std::string& ns, std::vector<std::string> argv,
                                            const std::string& log_file,
                                            std::vector<std::string> env = {});
    // Ends one process this topology started (SIGTERM, then SIGKILL after 2 s).
    void stop(pid_t pid);

    const std::string& ip_program() const { return ip_; }
    // The pid-and-counter suffix of this topology's names.
    const std::string& tag() const { return tag_; }

  private:
    NetnsTopology(std::string tag, unsigned subnet);
    std::expected<void, std::string> build();

    std::string ip_;  // the `ip` program
    std::string tag_;
    unsigned subnet_ = 0;
    std::string client_, router_, peer_;
    std::vector<std::string> namespaces_;  // the ones that exist, to delete
    std::vector<pid_t> children_;
    std::vector<std::string> wg_sockets_;
    std::vector<std::string> logs_;
};

}  // namespace qorb::testkit

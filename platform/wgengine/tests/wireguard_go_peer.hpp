#pragma once
// A wireguard-go peer in a network namespace of its own, made and removed by the test: the
// namespace "qwg<pid>" with loopback up, wireguard-go on interface "wgq<pid>" listening on
// 127.0.0.1:kPeerPort inside it, tunnel address 10.66.0.1/24, one peer (us) at 10.66.0.2/32.
#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/wgengine/noise_primitives.hpp"

namespace qorb::wgengine::testing {

// Runs a program (PATH lookup, no shell) and waits at most `timeout_ms`; the exit status,
// or nothing when it could not start or had to be killed.
std::optional<int> run_program(const std::vector<std::string>& argv, int timeout_ms = 10'000);
// Starts a program and returns its pid (or -1).
pid_t start_program(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
// Ends a child started by start_program: SIGTERM, then SIGKILL after `grace_ms`.
void stop_program(pid_t pid, int grace_ms = 2000);
// Exit status of a child when it has ended within `timeout_ms`.
std::optional<int> wait_program(pid_t pid, int timeout_ms);

// Why a system test cannot run here (not root, a tool missing), or nothing.
std::optional<std::string> missing_requirement();

class WireGuardGoPeer {
  public:
    static constexpr unsigned short kPeerPort = 51820;

    WireGuardGoPeer();
    ~WireGuardGoPeer();
    WireGuardGoPeer(const WireGuardGoPeer&) = delete;
    WireGuardGoPeer& operator=(const WireGuardGoPeer&) = delete;

    // The namespace with loopback up; sockets can be opened inside it from then on.
    bool make_namespace(std::string& error);
    // Brings the peer up for our public key; `our_port` is where it finds us when it starts a
    // handshake itself (0: it learns our address from our first handshake).
    bool start(const Key& our_public, const std::optional<Key>& preshared, unsigned short our_port,
               std::string& error);

    const std::string& netns() const { return netns_; }
    const std::string& interface() const { return ifname_; }
    const Key& public_key() const { return public_; }
    // A UDP socket bound to 127.0.0.1:0 inside the namespace.
    int open_socket_inside() const;
    // Runs a program inside the namespace.
    pid_t start_inside(const std::vector<std::string>& argv) const;

  private:
    std::string netns_;
    std::string ifname_;
    std::string dir_;
    Key private_{};
    Key public_{};
    pid_t wg_pid_ = -1;
    bool netns_made_ = false;
};

}  // namespace qorb::wgengine::testing

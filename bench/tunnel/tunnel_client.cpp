// Brings one tunnel up with connect, in the calling process's network namespace, and keeps it
// until SIGINT/SIGTERM, then disconnects. The benchmark script runs it inside the client
// namespace with `ip netns exec`.
//
//   tunnel_client <private-key> <peer-public-key> <preshared-key> <endpoint> <address/prefix>
//                 <allowed-ip>[,<allowed-ip>...] [mtu]
//
// Prints "up <interface>" once Connected, "failed: <text>" on an error.
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <sstream>

#include "daemon/src/wireguard/connection.hpp"
#include "runtime/runtime.hpp"

using namespace qorb::daemon::wireguard;
using qorb::transport::VpnState;

namespace {

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    for (std::string item; std::getline(in, item, ',');) out.push_back(item);
    return out;
}

template <class T>
T wait(qorb::runtime::Runtime& rt, asio::awaitable<T> op) {
    return asio::co_spawn(rt.executor(), std::move(op), asio::use_future).get();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s private public psk endpoint address allowed[,..] [mtu]\n",
                     argv[0]);
        return 2;
    }
    // The signals are taken by the runtime below, not by the default action.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    TunnelConfig config{argv[1],
                        argv[2],
                        argv[3],
                        argv[4],
                        {argv[5]},
                        split(argv[6]),
                        std::nullopt,
                        static_cast<std::uint16_t>(argc > 7 ? std::stoi(argv[7]) : 1420),
                        25};
    qorb::runtime::Runtime rt;
    WireGuardConnection conn(config);
    conn.cells.state->set(VpnState::connecting());
    auto up = wait(rt, connect(conn));
    if (!up) {
        std::printf("failed: %s\n", up.error().text().c_str());
        return 1;
    }
    for (int i = 0; i < 100 && !get_state(conn).is(VpnState::Kind::Connected); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (!get_state(conn).is(VpnState::Kind::Connected)) {
        std::printf("failed: %s\n", get_state(conn).debug().c_str());
        return 1;
    }
    std::printf("up\n");
    std::fflush(stdout);

    int sig = 0;
    sigwait(&set, &sig);
    wait(rt, disconnect(conn));
    // Let the relay task see the state and close the device.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}

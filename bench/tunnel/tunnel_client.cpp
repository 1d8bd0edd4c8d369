// Brings one tunnel up with connect, in the calling process's network namespace, and keeps it
// until SIGINT/SIGTERM, then disconnects. The benchmark script runs it inside the client
// namespace with `ip netns exec`.
//
//   tunnel_client <private-key> <peer-public-key> <preshared-key> <endpoint> <address/prefix>
//                 <allowed-ip>[,<allowed-ip>...] [mtu]
//
// Prints "up" once Connected, "failed: <text>" on an error.
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/tunnel/peer_program.hpp"
#include "daemon/src/tunnel/connection.hpp"

using namespace qorb::daemon::tunnel;
using qorb::transport::VpnState;

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s private public psk endpoint address allowed[,..] [mtu]\n",
                     argv[0]);
        return 2;
    }
    const sigset_t stop_signals = qorb::bench::block_stop_signals();

    TunnelConfig config{argv[1],
                        argv[2],
                        argv[3],
                        argv[4],
                        {argv[5]},
                        qorb::bench::split_list(argv[6]),
                        std::nullopt,
                        static_cast<std::uint16_t>(argc > 7 ? std::stoi(argv[7]) : 1420),
                        25};
    qorb::runtime::Runtime rt;
    WireGuardConnection conn(config);
    conn.cells.state->set(VpnState::connecting());
    auto up = qorb::bench::wait(rt, connect(conn));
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
    qorb::bench::report_up_and_wait({}, stop_signals);
    qorb::bench::wait(rt, disconnect(conn));
    // Let the relay task see the state and close the device.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}

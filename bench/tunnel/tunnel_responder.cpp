// The answering end of our own tunnel, in the calling process's network namespace: the
// service's relay over a listening tunnel and a TUN device, configured as wireguard-go is by
// `wg set` and `ip addr`. Keeps running until SIGINT/SIGTERM. The benchmark script runs it
// inside the peer namespace with `ip netns exec`.
//
//   tunnel_responder <private-key> <listen-port> <peer-public-key> <preshared-key>
//                    <allowed-ip>[,<allowed-ip>...] <address/prefix> [mtu]
//
// Prints "up <interface>" once it listens, "failed: <text>" on an error.
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/tunnel/peer_program.hpp"
#include "daemon/src/tunnel/tests/responder.hpp"

using namespace qorb::daemon::tunnel;

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s private port public psk allowed[,..] address [mtu]\n",
                     argv[0]);
        return 2;
    }
    const sigset_t stop_signals = qorb::bench::block_stop_signals();

    ResponderConfig config{argv[1],
                           static_cast<std::uint16_t>(std::stoi(argv[2])),
                           argv[3],
                           argv[4],
                           qorb::bench::split_list(argv[5]),
                           argv[6],
                           static_cast<std::uint16_t>(argc > 7 ? std::stoi(argv[7]) : 1420)};
    qorb::runtime::Runtime rt;
    auto responder = Responder::start(rt.executor(), config);
    if (!responder) {
        std::printf("failed: %s\n", responder.error().c_str());
        return 1;
    }
    qorb::bench::report_up_and_wait(responder->interface_name(), stop_signals);
    responder->stop();
    // Let the relay task see the state and close the device.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return 0;
}

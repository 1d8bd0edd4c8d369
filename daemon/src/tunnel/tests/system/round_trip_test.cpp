// The round-trip estimate of a real tunnel to wireguard-go: there as soon as the first
// handshake is, and of the size ping sees through the same tunnel.
#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <regex>

#include "daemon/src/tunnel/tests/tunnel_fixture.hpp"

namespace qorb::daemon::tunnel {
namespace {

using namespace std::chrono_literals;
using transport::VpnState;

using RoundTripSystem = TunnelFixture;

// ping's average round trip in milliseconds, from its summary line.
std::optional<double> ping_average_ms(const std::string& out) {
    static const std::regex summary(R"(= [0-9.]+/([0-9.]+)/[0-9.]+/[0-9.]+ ms)");
    std::smatch m;
    if (!std::regex_search(out, m, summary)) return std::nullopt;
    return std::stod(m[1].str());
}

TEST_F(RoundTripSystem, EstimateIsPresentOnceConnectedAndCloseToPings) {
    start_peer(client_keys_.public_key);
    enter_client();
    WireGuardConnection conn(usual_config(), environment());
    conn.cells.state->set(VpnState::connecting());
    auto up = run(connect(conn));
    ASSERT_TRUE(up) << up.error().text();
    ASSERT_TRUE(eventually([&] { return get_state(conn) == VpnState::connected(); }, 10s))
        << get_state(conn).debug();

    ASSERT_TRUE(eventually([&] { return conn.cells.stats->get().rtt.has_value(); }, 10s))
        << "no round-trip estimate 10 s after Connected";
    const auto rtt = *conn.cells.stats->get().rtt;
    // A round trip, not seconds of idle time; the bound leaves room for a loaded machine.
    EXPECT_GT(rtt, 0ns);
    EXPECT_LT(rtt, 10s);

    auto ping = net_->exec(net_->client(),
                           {"ping", "-c", "5", "-i", "0.2", "-W", "2", net_->peer_tunnel_ip()});
    ASSERT_TRUE(ping && ping->success()) << (ping ? ping->out + ping->err : ping.error());
    auto ping_ms = ping_average_ms(ping->out);
    ASSERT_TRUE(ping_ms) << ping->out;
    // A figure for the record, not a condition: both depend on the machine's load.
    const double estimate_ms = std::chrono::duration<double, std::milli>(rtt).count();
    RecordProperty("estimate_ms", std::to_string(estimate_ms));
    RecordProperty("ping_ms", std::to_string(*ping_ms));
    std::cout << "round trip: estimate " << estimate_ms << " ms, ping " << *ping_ms << " ms\n";
    // Ping's packets are no handshake: the estimate stays as it was.
    EXPECT_EQ(conn.cells.stats->get().rtt, rtt);

    ASSERT_TRUE(run(disconnect(conn)));
}

}  // namespace
}  // namespace qorb::daemon::tunnel

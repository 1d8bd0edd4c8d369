// A peer that does not know our key never answers: after the monitor's five attempts the
// connection ends in Error and the relay task removes everything connect installed.
#include <gtest/gtest.h>

#include "daemon/src/tunnel/tests/tunnel_fixture.hpp"

namespace qorb::daemon::tunnel {
namespace {

using namespace std::chrono_literals;
using log::Level;
using transport::VpnState;

class ConnectTimeout : public TunnelFixture {};

TEST_F(ConnectTimeout, WrongPeerKeyEndsAfterFiveAttemptsWithEverythingTornDown) {
    auto stranger = testkit::generate_keypair();
    ASSERT_TRUE(stranger) << stranger.error();
    start_peer(stranger->public_key);
    enter_client();
    WireGuardConnection conn(usual_config(), environment());
    conn.cells.state->set(VpnState::connecting());

    auto started = std::chrono::steady_clock::now();
    auto up = run(connect(conn));
    ASSERT_TRUE(up) << up.error().text();
    auto connected = std::chrono::steady_clock::now();  // a busy machine makes connect slow
    const std::string tun = tun_name();
    ASSERT_TRUE(client_ok({"ip", "link", "show", tun}));

    ASSERT_TRUE(eventually([&] { return get_state(conn).is(VpnState::Kind::Error); }, 120s));
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(get_state(conn), VpnState::error("Handshake timeout after 5 attempts"));
    // 2 + 4 + 8 + 16 + 32 s, each noticed on a one-second poll: never sooner, and late only by
    // the polls and a busy machine, far less than a sixth attempt's 64 s.
    EXPECT_GT(ended - started, 62s);
    EXPECT_LT(ended - connected, 62s + 30s);
    EXPECT_EQ(logs_.messages(Level::Warn),
              (std::vector<std::string>{"Handshake timeout (2000ms), retrying - attempt 2/5",
                                        "Handshake timeout (4000ms), retrying - attempt 3/5",
                                        "Handshake timeout (8000ms), retrying - attempt 4/5",
                                        "Handshake timeout (16000ms), retrying - attempt 5/5"}));

    // The relay task sees the Error within a tick and tears down on its own.
    ASSERT_TRUE(eventually(
        [&] { return logs_.contains(Level::Info, "macOS platform teardown complete for " + tun); },
        10s));
    EXPECT_TRUE(eventually([&] { return !client_ok({"ip", "link", "show", tun}); }, 10s));
    auto routes = client({"ip", "-4", "route", "show"});
    EXPECT_EQ(routes.find("0.0.0.0/1"), std::string::npos) << routes;
    EXPECT_EQ(routes.find("128.0.0.0/1"), std::string::npos) << routes;
    EXPECT_EQ(client({"ip", "-4", "route", "show", net_->peer_ip()}), "");
    EXPECT_FALSE(std::filesystem::exists(resolver_file()));
    EXPECT_EQ(conn.cells.stats->get().handshake_count, 0u);
}

}  // namespace
}  // namespace qorb::daemon::tunnel

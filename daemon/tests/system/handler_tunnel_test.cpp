// The command handler over the real tunnel: the service's own key, the completed
// configuration, Connect to wireguard-go in the peer namespace, status from the live
// statistics, a reconnect for changed filters, and Connect/Disconnect racing each other.
#include <gtest/gtest.h>

#include "daemon/src/handler.hpp"
#include "daemon/src/tunnel/tests/tunnel_fixture.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::daemon {
namespace {

namespace cmd = transport::command;
namespace data = transport::data;
using namespace std::chrono_literals;
using transport::Response;
using transport::VpnState;

class HandlerTunnel : public tunnel::TunnelFixture {
  protected:
    void SetUp() override {
        TunnelFixture::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        start_peer(client_keys_.public_key);
        if (HasFatalFailure()) return;
        enter_client();
        DaemonState state;
        state.private_key = client_keys_.private_key;
        state.public_key = client_keys_.public_key;
        handler_ = std::make_unique<CommandHandler>(
            std::move(state), make_wireguard_factory(environment()),
            HandlerFiles{root_ / "data" / "state.json", root_ / "data" / "settings.json"});
    }
    void TearDown() override {
        if (handler_) {
            send(cmd::Disconnect{});
            rt_.reset();  // the relay tasks hold nothing of the handler, but end them first
            handler_.reset();
        }
        TunnelFixture::TearDown();
    }

    Response send(transport::Command c) { return run(handler_->handle_command(std::move(c))); }

    transport::ConnectionStatus status() {
        auto r = send(cmd::GetStatus{});
        return std::get<data::Status>(*r.data()).status;
    }

    transport::VpnConfig front_end_config() const {
        transport::VpnConfig c;
        c.public_key = peer_.keys.public_key;
        c.preshared_key = psk_;
        c.endpoint = *common::SocketAddr::parse(peer_.endpoint);
        c.addresses = {net_->client_tunnel_ip() + "/32"};
        c.dns = {*common::IpAddr::parse(net_->peer_tunnel_ip())};
        c.mtu = 1420;
        c.keepalive = 25;
        return c;
    }

    // The first half of the default route through a tunnel device.
    bool tunnel_route_present() {
        auto out = client({"ip", "-4", "route", "show", "0.0.0.0/1"});
        return out.find("dev utun") != std::string::npos;
    }

    bool auto_connect() {
        auto read = [](CommandHandler& h) -> asio::awaitable<bool> {
            auto state = co_await h.state().read();
            co_return state->auto_connect;
        };
        return run(read(*handler_));
    }

    bool tunnel_device_present() {
        return client({"ip", "link", "show"}).find("utun") != std::string::npos;
    }

    bool setup_under_way() {
        for (const auto& e : logs_.events())
            if (e.message.starts_with("Creating TUN device with primary address")) return true;
        return false;
    }

    std::unique_ptr<CommandHandler> handler_;
};

// A Disconnect sent while the tunnel is still being set up waits for the set-up and then
// removes the tunnel; it is never answered "nothing to stop" while a tunnel comes up behind it.
TEST_F(HandlerTunnel, DisconnectDuringSetUpLeavesNoTunnel) {
    ASSERT_EQ(send(cmd::SetConfig{front_end_config()}), Response::success());
    auto c = qorb::runtime::testing::start(*rt_, handler_->handle_command(cmd::Connect{}));
    ASSERT_TRUE(eventually([&] { return setup_under_way(); }, 10s));
    EXPECT_EQ(send(cmd::Disconnect{}), Response::success());
    ASSERT_EQ(c.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(c.get(), Response::success());
    EXPECT_FALSE(run(handler_->vpn().connection_state()));
    EXPECT_FALSE(tunnel_route_present());
    EXPECT_TRUE(eventually([&] { return !tunnel_device_present(); }, 10s));
}

TEST_F(HandlerTunnel, ConnectReportsLiveStatusReconnectsAndDisconnects) {
    ASSERT_EQ(send(cmd::SetConfig{front_end_config()}), Response::success());
    ASSERT_EQ(send(cmd::Connect{}), Response::success());
    ASSERT_TRUE(eventually([&] { return status().state == VpnState::connected(); }, 10s))
        << status().state.debug();
    EXPECT_TRUE(tunnel_route_present());
    EXPECT_TRUE(client_ok({"ping", "-c", "3", "-i", "0.2", "-W", "2", net_->peer_tunnel_ip()}));

    // The once-a-second refresh brings the counters into the status.
    ASSERT_TRUE(eventually([&] { return status().rx_bytes.value_or(0) > 0; }, 10s));
    auto s = status();
    EXPECT_EQ(s.handshake_count, 1u);
    EXPECT_EQ(s.endpoint->to_string(), peer_.endpoint);
    EXPECT_TRUE(s.connected_at);
    EXPECT_TRUE(s.last_handshake);
    EXPECT_GT(*s.tx_bytes, 0u);
    EXPECT_FALSE(s.error);

    // A filter change replaces the running tunnel with a new one that connects again.
    ASSERT_EQ(send(cmd::SetDnsFilters{{.ads = true}}), Response::success());
    ASSERT_TRUE(eventually([&] { return status().state == VpnState::connected(); }, 10s))
        << status().state.debug();
    EXPECT_EQ(status().handshake_count, 1u);  // a fresh record
    EXPECT_TRUE(tunnel_route_present());
    EXPECT_TRUE(client_ok({"ping", "-c", "1", "-W", "2", net_->peer_tunnel_ip()}));

    ASSERT_EQ(send(cmd::Disconnect{}), Response::success());
    EXPECT_EQ(status().state, VpnState::disconnected());
    EXPECT_FALSE(tunnel_route_present());
    EXPECT_FALSE(load_daemon_state(root_ / "data" / "state.json").auto_connect);
}

// Connect and Disconnect from two clients at once, over and over: the answer order may vary,
// but the state says Connected only while the tunnel's routes are in place, and no tunnel
// route outlives the record. A round runs a dozen system tools: a hundred rounds take a minute
// or two on a quiet machine, but many times that on a busy one, so after four minutes the
// rounds stop once twenty have run (the interleavings a busy machine makes are the varied ones).
TEST_F(HandlerTunnel, ConnectAndDisconnectRacingStayConsistent) {
    ASSERT_EQ(send(cmd::SetConfig{front_end_config()}), Response::success());
    constexpr int kRounds = 100, kRoundsAtLeast = 20;
    constexpr auto kBudget = 240s;
    int connected_rounds = 0, rounds = 0;
    auto started = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round, ++rounds) {
        if (round >= kRoundsAtLeast && std::chrono::steady_clock::now() - started > kBudget) break;
        auto c = qorb::runtime::testing::start(*rt_, handler_->handle_command(cmd::Connect{}));
        auto d = qorb::runtime::testing::start(*rt_, handler_->handle_command(cmd::Disconnect{}));
        ASSERT_EQ(c.wait_for(60s), std::future_status::ready);
        ASSERT_EQ(d.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(c.get().is_success()) << round;
        EXPECT_TRUE(d.get().is_success()) << round;

        bool has_record = run(handler_->vpn().connection_state()).has_value();
        if (has_record) {
            ++connected_rounds;
            EXPECT_TRUE(tunnel_route_present()) << "round " << round;
            if (round % 10 == 0) {
                ASSERT_TRUE(
                    eventually([&] { return status().state == VpnState::connected(); }, 10s));
                EXPECT_TRUE(tunnel_route_present()) << "round " << round;
            }
        } else {
            EXPECT_FALSE(tunnel_route_present()) << "round " << round;
        }
        // The saved wish to reconnect at the next start matches what the last answer left.
        EXPECT_EQ(auto_connect(), has_record) << "round " << round;
    }
    ASSERT_EQ(send(cmd::Disconnect{}), Response::success());
    EXPECT_FALSE(tunnel_route_present());
    // No tunnel was left running without a record: every device goes with its relay task.
    EXPECT_TRUE(eventually([&] { return !tunnel_device_present(); }, 10s))
        << client({"ip", "link", "show"});
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    RecordProperty("rounds", rounds);
    RecordProperty("rounds_with_tunnel", connected_rounds);
    std::cout << rounds << " rounds in " << took.count() << " ms, " << connected_rounds
              << " ended with a tunnel\n";
}

}  // namespace
}  // namespace qorb::daemon

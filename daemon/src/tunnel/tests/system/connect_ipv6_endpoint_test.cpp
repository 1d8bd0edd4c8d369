// A peer reached over IPv6: the tunnel's UDP socket must be of the endpoint's family (an IPv4
// socket fails on the first send), and the endpoint route is an IPv6 host route.
#include <asio/ip/address_v6.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "daemon/src/tunnel/tests/tunnel_fixture.hpp"

namespace qorb::daemon::tunnel {
namespace {

using namespace std::chrono_literals;
using transport::VpnState;

class ConnectIpv6Endpoint : public TunnelFixture {
  protected:
    // The interface that holds an IPv4 address inside a namespace.
    std::string interface_with(const std::string& ns, const std::string& ip) {
        auto out = net_->check(ns, {"ip", "-o", "-4", "addr", "show"});
        if (!out) return {};
        std::istringstream lines(*out);
        for (std::string line; std::getline(lines, line);) {
            if (line.find("inet " + ip + "/") == std::string::npos) continue;
            std::istringstream words(line);
            std::string index, name;
            words >> index >> name;
            return name;
        }
        return {};
    }

    // An address as `ip` prints it, the form the route checks below look for: X = 0 makes
    // "fd18:0::1", which `ip` shows as "fd18::1".
    static std::string shown(const std::string& text) {
        return asio::ip::make_address_v6(text).to_string();
    }

    // IPv6 beside the IPv4 underlay: fd18:X::/64 client side, fd19:X::/64 peer side.
    void add_ipv6_underlay() {
        const auto x = std::to_string(net_->subnet());
        client6_ = shown("fd18:" + x + "::2");
        router_client6_ = shown("fd18:" + x + "::1");
        router_peer6_ = shown("fd19:" + x + "::1");
        peer6_ = shown("fd19:" + x + "::2");
        auto c = interface_with(net_->client(), net_->client_ip());
        auto rc = interface_with(net_->router(), net_->router_client_ip());
        auto rp = interface_with(net_->router(), net_->router_peer_ip());
        auto p = interface_with(net_->peer(), net_->peer_ip());
        ASSERT_FALSE(c.empty() || rc.empty() || rp.empty() || p.empty());
        std::vector<std::pair<std::string, std::vector<std::string>>> steps = {
            {net_->client(), {"ip", "-6", "addr", "add", client6_ + "/64", "dev", c, "nodad"}},
            {net_->router(),
             {"ip", "-6", "addr", "add", router_client6_ + "/64", "dev", rc, "nodad"}},
            {net_->router(),
             {"ip", "-6", "addr", "add", router_peer6_ + "/64", "dev", rp, "nodad"}},
            {net_->peer(), {"ip", "-6", "addr", "add", peer6_ + "/64", "dev", p, "nodad"}},
            {net_->router(), {"sysctl", "-qw", "net.ipv6.conf.all.forwarding=1"}},
            {net_->client(), {"ip", "-6", "route", "add", "default", "via", router_client6_}},
            {net_->peer(), {"ip", "-6", "route", "add", "default", "via", router_peer6_}},
        };
        for (auto& [ns, argv] : steps) {
            auto r = net_->check(ns, argv);
            ASSERT_TRUE(r) << r.error();
        }
    }

    std::string client6_, router_client6_, router_peer6_, peer6_;
};

TEST_F(ConnectIpv6Endpoint, HandshakesAndRelaysOverAnIpv6Underlay) {
    add_ipv6_underlay();
    start_peer(client_keys_.public_key);
    enter_client();
    auto config = usual_config();
    const auto port = peer_.endpoint.substr(peer_.endpoint.rfind(':') + 1);
    config.endpoint = "[" + peer6_ + "]:" + port;
    WireGuardConnection conn(config, environment());
    conn.cells.state->set(VpnState::connecting());

    auto up = run(connect(conn));
    ASSERT_TRUE(up) << up.error().text();
    ASSERT_TRUE(eventually([&] { return get_state(conn) == VpnState::connected(); }, 10s))
        << get_state(conn).debug();
    EXPECT_NE(client({"ip", "-6", "route", "show", peer6_}).find("via " + router_client6_),
              std::string::npos);
    EXPECT_TRUE(client_ok({"ping", "-c", "2", "-i", "0.2", "-W", "2", net_->peer_tunnel_ip()}));

    ASSERT_TRUE(run(disconnect(conn)));
    EXPECT_EQ(client({"ip", "-6", "route", "show", peer6_}), "");
}

}  // namespace
}  // namespace qorb::daemon::tunnel

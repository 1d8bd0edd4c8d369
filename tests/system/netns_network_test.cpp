// The tunnel's network set-up for real: the service's macOS commands run through the build's
// route/ifconfig stand-ins inside a client namespace, against a router and a TUN device.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "daemon/src/tunnel/platform/network.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"
#include "tests/lib/netns.hpp"

namespace qorb::testkit {
namespace {

using daemon::tunnel::platform::NetworkSetup;

template <class T>
T run_sync(asio::awaitable<T> op) {
    // A fresh single-threaded runtime per call runs the one awaitable to completion, and get()
    // blocks until its result is ready. This lets each test step call the asynchronous
    // NetworkSetup methods as plain calls, with no runtime state carried from one step to the
    // next.
    runtime::Runtime rt(1);
    return qorb::runtime::testing::start(rt, std::move(op)).get();
}

class NetnsNetwork : public ::testing::Test {
  protected:
    void SetUp() override {
        QORB_REQUIRE_SYSTEM("ip");
        // The order matters: runner_ holds on to *net_ and setup_ to *runner_, so each must exist
        // before the next is built.
        auto net = NetnsTopology::create();
        ASSERT_TRUE(net) << net.error();
        net_ = std::move(*net);
        runner_.emplace(*net_, net_->client());
        // The topology's tag makes both this directory and the TUN name below distinct from those
        // of any other topology.
        root_ = std::filesystem::temp_directory_path() / ("qorb-netns-root-" + net_->tag());
        std::filesystem::create_directories(root_);
        setup_.emplace(*runner_, root_);
        tun_ = "utun" + net_->tag();
    }
    void TearDown() override {
        // Only the root directory is removed here; the namespaces go when net_ is destroyed. If
        // SetUp stopped before root_ was set, root_ is empty and nothing is removed.
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    void make_tun() {
        ASSERT_TRUE(
            net_->check(net_->client(), {"ip", "tuntap", "add", "mode", "tun", "name", tun_}));
        ASSERT_TRUE(net_->check(net_->client(), {"ip", "link", "set", tun_, "up"}));
    }
    // A failed command records a non-fatal failure and yields an empty string, so a following
    // comparison fails instead of the test crashing.
    std::string client(std::vector<std::string> argv) {
        auto out = net_->check(net_->client(), std::move(argv));
        EXPECT_TRUE(out) << out.error();
        return out.value_or("");
    }
    // The destinations of the routes through the TUN device, one per line as iproute2 lists them.
    std::vector<std::string> tun_routes(const char* family) {
        std::istringstream lines(client({"ip", family, "route", "show", "dev", tun_}));
        std::vector<std::string> out;
        for (std::string line; std::getline(lines, line);)
            if (auto dst = line.substr(0, line.find(' ')); !dst.starts_with("fe80:"))
                out.push_back(dst);
        return out;
    }
    std::string endpoint() const { return net_->peer_ip() + ":51820"; }

    // Members are destroyed in reverse order (setup_, then runner_, then net_), so nothing
    // outlives what it refers to.
    std::unique_ptr<NetnsTopology> net_;
    std::optional<NetnsRunner> runner_;
    std::optional<NetworkSetup> setup_;
    std::filesystem::path root_;
    std::string tun_;
};

TEST_F(NetnsNetwork, EndpointRouteViaTheRouterComesAndGoes) {
    const std::string host = net_->peer_ip();
    // The result carries an error or a flag that says whether this call added the host route.
    auto r = run_sync(setup_->protect_endpoint(endpoint()));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(*r);  // added by this call
    EXPECT_EQ(
        client({"ip", "-4", "route", "show", host}),
        host + " via " + net_->router_client_ip() + " dev " + net_->client_interface() + " \n");

    // A route left by an earlier attempt does not fail the next connect.
    r = run_sync(setup_->protect_endpoint(endpoint()));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(*r);  // there already

    EXPECT_TRUE(run_sync(setup_->remove_endpoint_protection(endpoint())));
    EXPECT_EQ(client({"ip", "-4", "route", "show", host}), "");
    // Removing a route that is already gone still succeeds.
    EXPECT_TRUE(run_sync(setup_->remove_endpoint_protection(endpoint())));
}

TEST_F(NetnsNetwork, Ipv6EndpointKeepsItsWholeLinkLocalGateway) {
    // A link-local gateway reads "fe80::1%<interface>"; cutting it at a colon would lose it.
    const std::string dev = net_->client_interface();
    // This gives the endpoint below a link-local gateway to be kept whole in the route it
    // protects.
    client({"ip", "-6", "route", "add", "fd66:99::/64", "via", "fe80::1", "dev", dev});
    auto r = run_sync(setup_->protect_endpoint("[fd66:99::5]:51820"));
    ASSERT_TRUE(r) << r.error().text();
    const std::string shown = client({"ip", "-6", "route", "show", "fd66:99::5"});
    EXPECT_TRUE(shown.starts_with("fd66:99::5 via fe80::1 dev " + dev + " ")) << shown;
    EXPECT_TRUE(run_sync(setup_->remove_endpoint_protection("[fd66:99::5]:51820")));
    EXPECT_EQ(client({"ip", "-6", "route", "show", "fd66:99::5"}), "");
}

TEST_F(NetnsNetwork, OnLinkEndpointHasNoGatewayToProtectWith) {
    // The router's own address is on the client's link, so its route has no "via" gateway and
    // protection fails with the parse error.
    auto r = run_sync(setup_->protect_endpoint(net_->router_client_ip() + ":51820"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Endpoint protection failed: Could not parse gateway/interface from route info for "
              "endpoint " +
                  net_->router_client_ip());
}

TEST_F(NetnsNetwork, TunnelRoutesOnATunDevice) {
    make_tun();
    ASSERT_TRUE(run_sync(setup_->protect_endpoint(endpoint())));
    // A range written with host bits is the range itself, as macOS's route reads it.
    const std::vector<std::string> allowed = {"0.0.0.0/0", "10.66.200.0/24", "10.66.201.7/24",
                                              "::/0"};
    auto r = run_sync(setup_->setup_routes(tun_, allowed));
    ASSERT_TRUE(r) << r.error().text();
    using Routes = std::vector<std::string>;
    EXPECT_EQ(tun_routes("-4"),
              (Routes{"0.0.0.0/1", "10.66.200.0/24", "10.66.201.0/24", "128.0.0.0/1"}));
    EXPECT_EQ(tun_routes("-6"), (Routes{"::/1", "8000::/1"}));

    // The tunnel's own datagrams still leave through the router; everything else takes the tunnel.
    EXPECT_NE(client({"ip", "-4", "route", "get", net_->peer_ip()})
                  .find("dev " + net_->client_interface()),
              std::string::npos);
    // This address lies outside the endpoint's host route, so it falls to the tunnel's halves.
    EXPECT_NE(client({"ip", "-4", "route", "get", "198.19.250.1"}).find("dev " + tun_),
              std::string::npos);

    // Routes that are already there count as added.
    r = run_sync(setup_->setup_routes(tun_, allowed));
    EXPECT_TRUE(r) << r.error().text();

    r = run_sync(setup_->teardown_routes(tun_, allowed));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(tun_routes("-4"), Routes{});
    EXPECT_EQ(tun_routes("-6"), Routes{});
    // A second teardown finds nothing to delete and still succeeds.
    EXPECT_TRUE(run_sync(setup_->teardown_routes(tun_, allowed)));
}

TEST_F(NetnsNetwork, FailedRouteSetupRemovesWhatItAdded) {
    make_tun();
    // A /99 prefix cannot exist for IPv4, so the third add fails after the first two succeed. The
    // check below proves those two were rolled back.
    auto r = run_sync(
        setup_->setup_routes(tun_, {"10.66.201.0/24", "10.66.202.0/24", "10.66.203.0/99"}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(
        "Command execution failed: Failed to add route 10.66.203.0/99: "))
        << r.error().text();
    EXPECT_EQ(tun_routes("-4"), std::vector<std::string>{});
}

TEST_F(NetnsNetwork, Ipv6AddressOnTheTunDevice) {
    make_tun();
    ASSERT_TRUE(run_sync(setup_->configure_ipv6_address(tun_, "fd66::2", 64)));
    auto shown = client({"ip", "-6", "addr", "show", "dev", tun_});
    EXPECT_NE(shown.find("inet6 fd66::2/64"), std::string::npos) << shown;

    // No device with this name exists in the namespace, so the command fails and its error
    // surfaces with the prefix checked below.
    auto r = run_sync(setup_->configure_ipv6_address("nosuch" + net_->tag(), "fd66::3", 64));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(
        "Command execution failed: Failed to configure IPv6 address: "))
        << r.error().text();
}

TEST_F(NetnsNetwork, ResolverFileBytesAppearAndDisappear) {
    // setup_dns writes under root_, not under the real /etc, so the file's bytes can be read and
    // its removal checked here.
    const auto file = root_ / "etc" / "resolver" / "qorb";
    ASSERT_TRUE(run_sync(setup_->setup_dns({"10.66.0.1", "fd66::1"})));
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    EXPECT_EQ(bytes.str(), "nameserver 10.66.0.1\nnameserver fd66::1\n");
    ASSERT_TRUE(run_sync(setup_->teardown_dns()));
    EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace qorb::testkit

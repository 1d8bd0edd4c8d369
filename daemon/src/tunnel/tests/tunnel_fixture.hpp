#pragma once
// A client namespace running our tunnel against wireguard-go in the peer namespace, for the
// tunnel's system and slow tests. The test thread enters the client namespace before the
// runtime is built, so the runtime's threads (which create the TUN device and the UDP socket)
// live there; system commands run there through `ip netns exec`; the resolver file lives
// under a temporary root. Nothing on the host changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>

#include "common/testing/log_capture.hpp"
#include "daemon/src/tunnel/connection.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"
#include "tests/lib/netns.hpp"

namespace qorb::daemon::tunnel {

class TunnelFixture : public ::testing::Test {
  protected:
    // The values the command handler produces from the front-end's usual request.
    static inline const std::vector<std::string> kUsualAllowedIps = {"0.0.0.0/0", "::/0",
                                                                     "10.255.255.0/24"};

    void SetUp() override {
        QORB_REQUIRE_SYSTEM("ip", "wg", "wireguard-go", "ping");
        auto net = testkit::NetnsTopology::create();
        ASSERT_TRUE(net) << net.error();
        net_ = std::move(*net);
        auto keys = testkit::generate_keypair();
        ASSERT_TRUE(keys) << keys.error();
        client_keys_ = *keys;
        auto psk = testkit::generate_preshared_key();
        ASSERT_TRUE(psk) << psk.error();
        psk_ = *psk;
        root_ = std::filesystem::temp_directory_path() / ("qorb-tunnel-root-" + net_->tag());
        std::filesystem::create_directories(root_);
        runner_.emplace(*net_, net_->client());
    }

    void TearDown() override {
        // The runtime's threads go before the namespaces do.
        rt_.reset();
        inside_.reset();
        net_.reset();
        if (!root_.empty()) std::filesystem::remove_all(root_);
    }

    // Starts the peer; `peer_knows` is the client key the peer accepts.
    void start_peer(const std::string& peer_knows) {
        auto peer =
            net_->start_wireguard_peer({.client_public_key = peer_knows, .preshared_key = psk_});
        ASSERT_TRUE(peer) << peer.error();
        peer_ = *peer;
    }

    TunnelConfig usual_config() const {
        return {client_keys_.private_key,
                peer_.keys.public_key,
                psk_,
                peer_.endpoint,
                {net_->client_tunnel_ip() + "/32"},
                kUsualAllowedIps,
                std::vector<std::string>{net_->peer_tunnel_ip()},
                1420,
                25};
    }

    // Enters the client namespace and builds the runtime there.
    void enter_client() {
        auto inside = net_->enter(net_->client());
        ASSERT_TRUE(inside) << inside.error();
        inside_.emplace(std::move(*inside));
        rt_.emplace(4);
    }

    TunnelEnvironment environment() { return {&*runner_, root_, nullptr}; }

    template <class T>
    T run(asio::awaitable<T> op, std::chrono::seconds limit = std::chrono::seconds(60)) {
        auto f = qorb::runtime::testing::start(*rt_, std::move(op));
        if (f.wait_for(limit) != std::future_status::ready)
            throw std::runtime_error("operation hung");
        return f.get();
    }

    // Polled every 10 ms: some conditions run a program to find out.
    template <class Pred>
    bool eventually(Pred pred, std::chrono::milliseconds within) {
        return runtime::testing::eventually(pred, within, std::chrono::milliseconds(10));
    }

    // The device name the system assigned, from connect's own log line.
    std::string tun_name() const {
        for (const auto& e : logs_.events())
            if (e.message.starts_with("macOS assigned TUN interface: "))
                return e.message.substr(std::string_view("macOS assigned TUN interface: ").size());
        return {};
    }

    std::string client(std::vector<std::string> argv) {
        auto out = net_->exec(net_->client(), std::move(argv));
        return out ? out->out : std::string("exec failed: ") + out.error();
    }
    bool client_ok(std::vector<std::string> argv) {
        auto out = net_->exec(net_->client(), std::move(argv));
        return out && out->success();
    }

    std::filesystem::path resolver_file() const { return root_ / "etc/resolver/qorb"; }

    static std::string read_file(const std::filesystem::path& p) {
        std::ifstream in(p);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    log::testing::LogCapture logs_;
    std::unique_ptr<testkit::NetnsTopology> net_;
    std::optional<testkit::NetnsRunner> runner_;
    std::optional<testkit::NetnsTopology::Entered> inside_;
    std::optional<runtime::Runtime> rt_;
    testkit::KeyPair client_keys_;
    std::string psk_;
    testkit::WireGuardPeer peer_;
    std::filesystem::path root_;
};

}  // namespace qorb::daemon::tunnel

#pragma once
// A stand-in for the tunnel subsystem in unit tests. It models what matters to the holder:
// a host routing table shared by every record, where a teardown deletes routes by destination
// only (as the system's route command does), set-up and teardown that take time, a relay that
// completes the handshake later, and a relay that dies and then tears down on its own.
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "daemon/src/vpn_state.hpp"
#include "runtime/async_lock.hpp"
#include "runtime/runtime.hpp"

namespace qorb::daemon::testing {

using namespace std::chrono_literals;
using transport::VpnState;

struct FakeNetwork {
    // Host set-up and teardown are exclusive, like the real ones.
    runtime::AsyncMutex host;
    std::mutex mu;
    std::map<std::string, int> routes;  // destination -> id of the record that installed it

    std::set<std::string> destinations() {
        std::lock_guard l(mu);
        std::set<std::string> out;
        for (auto& [dest, id] : routes) out.insert(dest);
        return out;
    }
};

struct FakeBehaviour {
    std::chrono::microseconds setup_time{200};
    std::chrono::microseconds handshake_time{300};
    std::chrono::microseconds teardown_time{0};  // a disconnect's, before it takes the routes
    std::optional<std::string> connect_error;
    std::optional<std::string> disconnect_error;  // the record stays as it was
};

inline asio::execution_context& context_of(const asio::any_io_executor& ex) {
    return asio::query(ex, asio::execution::context);
}

inline asio::awaitable<void> fake_sleep(std::chrono::microseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

class FakeSession final : public VpnSession, public std::enable_shared_from_this<FakeSession> {
  public:
    FakeSession(int id, tunnel::TunnelConfig config, std::shared_ptr<FakeNetwork> net,
                FakeBehaviour behaviour)
        : id_(id), config_(std::move(config)), net_(std::move(net)), behaviour_(behaviour) {}

    asio::awaitable<std::expected<void, std::string>> connect() override {
        connect_started = true;
        connected_on = &context_of(co_await asio::this_coro::executor);
        co_await fake_sleep(behaviour_.setup_time);
        if (behaviour_.connect_error) co_return std::unexpected(*behaviour_.connect_error);
        {
            runtime::LockGuard host = co_await net_->host.lock();
            std::lock_guard l(net_->mu);
            for (auto& dest : config_.allowed_ips) net_->routes[dest] = id_;
        }
        set(VpnState::handshaking());
        auto self = shared_from_this();
        runtime::spawn_detached(co_await asio::this_coro::executor, relay(self), "fake relay");
        co_return std::expected<void, std::string>{};
    }

    asio::awaitable<std::expected<void, std::string>> disconnect() override {
        ++disconnects;
        if (behaviour_.disconnect_error) co_return std::unexpected(*behaviour_.disconnect_error);
        set(VpnState::disconnected());
        if (behaviour_.teardown_time.count() > 0) co_await fake_sleep(behaviour_.teardown_time);
        co_await teardown();
        co_return std::expected<void, std::string>{};
    }

    asio::awaitable<VpnState> state() override {
        state_read_on = &context_of(co_await asio::this_coro::executor);
        co_return get();
    }
    asio::awaitable<void> set_state(VpnState s) override {
        set(std::move(s));
        co_return;
    }
    asio::awaitable<SessionStats> stats() override {
        std::lock_guard l(mu_);
        co_return stats_;
    }
    void retire() override { retired = true; }

    // The relay dies: Error, then its own teardown once `release_teardown` is set.
    void fail(std::string text) {
        std::lock_guard l(mu_);
        state_ = VpnState::error(std::move(text));
        failed_ = true;
    }

    VpnState get() {
        std::lock_guard l(mu_);
        return state_;
    }
    void set_stats(SessionStats s) {
        std::lock_guard l(mu_);
        stats_ = s;
    }

    std::atomic<bool> connect_started{false};
    std::atomic<bool> retired{false};
    std::atomic<bool> release_teardown{true};
    std::atomic<bool> relay_teardown_done{false};
    std::atomic<int> disconnects{0};
    // The contexts the last connect and the last state read ran on.
    std::atomic<asio::execution_context*> connected_on{nullptr};
    std::atomic<asio::execution_context*> state_read_on{nullptr};
    int id() const { return id_; }

  private:
    void set(VpnState s) {
        std::lock_guard l(mu_);
        state_ = std::move(s);
    }

    asio::awaitable<void> teardown() {
        runtime::LockGuard host = co_await net_->host.lock();
        std::lock_guard l(net_->mu);
        for (auto& dest : config_.allowed_ips) net_->routes.erase(dest);  // by destination only
    }

    static asio::awaitable<void> relay(std::shared_ptr<FakeSession> self) {
        co_await fake_sleep(self->behaviour_.handshake_time);
        {
            std::lock_guard l(self->mu_);
            if (self->state_ == VpnState::handshaking()) {
                self->state_ = VpnState::connected();
                self->stats_.handshake_count += 1;
            }
        }
        // Runs until the state leaves Connected/Handshaking, like the real relay.
        for (int i = 0; i < 100000; ++i) {
            VpnState s = self->get();
            if (s != VpnState::connected() && s != VpnState::handshaking()) break;
            co_await fake_sleep(200us);
        }
        bool failed = false;
        {
            std::lock_guard l(self->mu_);
            failed = self->failed_;
        }
        if (!failed) co_return;
        for (int i = 0; i < 20000 && !self->release_teardown; ++i) co_await fake_sleep(100us);
        // The hook under test: a record that has been replaced leaves the host alone.
        runtime::LockGuard host = co_await self->net_->host.lock();
        if (!self->retired) {
            std::lock_guard l(self->net_->mu);
            for (auto& dest : self->config_.allowed_ips) self->net_->routes.erase(dest);
        }
        self->relay_teardown_done = true;
    }

    int id_;
    tunnel::TunnelConfig config_;
    std::shared_ptr<FakeNetwork> net_;
    FakeBehaviour behaviour_;
    std::mutex mu_;
    VpnState state_;
    SessionStats stats_ = [] {
        SessionStats s;
        s.connected_at = std::chrono::steady_clock::now();
        return s;
    }();
    bool failed_ = false;
};

class FakeFactory final : public VpnSessionFactory {
  public:
    explicit FakeFactory(std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>())
        : net(std::move(net)) {}

    std::unique_ptr<VpnSession> create(const tunnel::TunnelConfig& config) override {
        std::lock_guard l(mu);
        auto session = std::make_unique<FakeSession>(static_cast<int>(sessions.size()) + 1, config,
                                                     net, behaviour);
        // Kept alive past the holder so tests can look at replaced records.
        sessions.push_back(std::shared_ptr<FakeSession>(std::move(session)));
        return std::unique_ptr<VpnSession>(new Forward(sessions.back()));
    }

    std::shared_ptr<FakeSession> session(std::size_t i) {
        std::lock_guard l(mu);
        return i < sessions.size() ? sessions[i] : nullptr;
    }
    std::size_t count() {
        std::lock_guard l(mu);
        return sessions.size();
    }

    std::shared_ptr<FakeNetwork> net;
    FakeBehaviour behaviour;

  private:
    // The holder owns its records uniquely; the test keeps its own reference to each.
    class Forward final : public VpnSession {
      public:
        explicit Forward(std::shared_ptr<FakeSession> s) : s_(std::move(s)) {}
        asio::awaitable<std::expected<void, std::string>> connect() override {
            return s_->connect();
        }
        asio::awaitable<std::expected<void, std::string>> disconnect() override {
            return s_->disconnect();
        }
        asio::awaitable<VpnState> state() override { return s_->state(); }
        asio::awaitable<void> set_state(VpnState s) override { return s_->set_state(std::move(s)); }
        asio::awaitable<SessionStats> stats() override { return s_->stats(); }
        void retire() override { s_->retire(); }

      private:
        std::shared_ptr<FakeSession> s_;
    };

    std::mutex mu;
    std::vector<std::shared_ptr<FakeSession>> sessions;
};

}  // namespace qorb::daemon::testing

#pragma once
// A VPN link on its own runtime for tests: the client, its two tasks and the events they emit.
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "app/src/core/events.hpp"
#include "app/src/vpn/vpn_client.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::app::vpn::testing {

class TestLink {
  public:
    explicit TestLink(std::filesystem::path socket, LinkTimings timings = {}) {
        link_ = make_vpn_link(rt_.executor(), events_, timings);
        start_link_tasks(rt_.executor(), link_, std::move(socket), timings);
    }
    ~TestLink() { rt_.stop(); }

    runtime::Runtime& runtime() { return rt_; }
    const std::shared_ptr<VpnClient>& client() const { return link_.client; }
    std::shared_ptr<RecordingEventSink> events() const { return events_; }

    Reply send(transport::Command command) {
        return runtime::testing::run(rt_, link_.client->send_command(std::move(command)));
    }
    // Started now, answered later. When it returns, the call has queued its command, waits for
    // room or was refused: what the test does next comes after that.
    std::future<Reply> send_later(transport::Command command) {
        return send_later_on(runtime::new_strand(rt_.executor()), std::move(command));
    }
    // The same on a strand of the test's: calls started on one strand queue in that order.
    std::future<Reply> send_later_on(const asio::any_io_executor& strand,
                                     transport::Command command) {
        auto reply = asio::co_spawn(strand, link_.client->send_command(std::move(command)),
                                    asio::use_future);
        passed(strand);
        return reply;
    }
    // Returns once everything started on `strand` before has run up to its first wait.
    static void passed(const asio::any_io_executor& strand) {
        auto reached = std::make_shared<std::promise<void>>();
        auto done = reached->get_future();
        asio::post(strand, [reached] { reached->set_value(); });
        if (done.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            ADD_FAILURE() << "the strand never got there";
    }

    // The connected flags of the "vpn-daemon-connection" events, in order.
    std::vector<bool> flags() const {
        std::vector<bool> out;
        for (auto& e : events_->events())
            if (e.name == kConnectionEvent) out.push_back(e.payload["connected"].get<bool>());
        return out;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (auto& e : events_->events()) out.push_back(e.name);
        return out;
    }
    std::size_t count(std::string_view name) const {
        std::size_t n = 0;
        for (auto& e : events_->events()) n += e.name == name;
        return n;
    }

  private:
    runtime::Runtime rt_{4};
    std::shared_ptr<RecordingEventSink> events_ = std::make_shared<RecordingEventSink>();
    VpnLink link_;
};

}  // namespace qorb::app::vpn::testing

#pragma once
// Events to the page. VPN, bundle-update and speed-test code emit through this one interface,
// so tests record what a page would receive without opening a window.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qorb::app {

class EventSink {
  public:
    virtual ~EventSink() = default;
    // Any thread. Events without data carry null; object keys keep the order they were built in.
    virtual void emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

// Keeps every event in the order emitted; for tests.
class RecordingEventSink final : public EventSink {
  public:
    struct Event {
        std::string name;
        nlohmann::ordered_json payload;
    };

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(event), payload});
    }

    std::vector<Event> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Event> events_;
};

}  // namespace qorb::app

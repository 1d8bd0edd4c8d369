#pragma once
// What the page's HTTP service and the updater share in making a request: one client per
// service, made on first use, and the request options the page passes in the same form to both.
#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "platform/http/client.hpp"

namespace qorb::webview::plugins {

// The service's HTTP client. It is made by the first request, so a service the page never uses
// starts no worker; one that cannot be made refuses that request with the client's error. The
// Host makes them (Host::http_client) and shuts them down before the runtime ends.
class LazyHttpClient {
  public:
    LazyHttpClient(asio::execution_context& runtime, http::ClientOptions options = {})
        : runtime_(runtime), options_(std::move(options)) {}
    std::shared_ptr<http::Client> get();
    // Ends the client's requests and joins its worker (http::Client::shutdown); later requests
    // are refused. Idempotent.
    void shutdown();

  private:
    asio::execution_context& runtime_;
    const http::ClientOptions options_;
    std::mutex mu_;
    bool shut_down_ = false;
    std::shared_ptr<http::Client> client_;
};

// One of the page's [name, value] header pairs, or nothing when it is not two strings.
std::optional<std::pair<std::string, std::string>> header_pair(const nlohmann::json& pair);

// A time-out the page gave in milliseconds, or nothing when it is not a non-negative integer.
// A count past the type's largest is that largest, which no deadline reaches
// (common/deadline.hpp).
std::optional<std::chrono::milliseconds> milliseconds(const nlohmann::json& value);

}  // namespace qorb::webview::plugins

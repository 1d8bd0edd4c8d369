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
// starts no worker; one that cannot be made refuses that request with the client's error.
class LazyHttpClient {
  public:
    explicit LazyHttpClient(http::ClientOptions options = {}) : options_(std::move(options)) {}
    std::shared_ptr<http::Client> get();

  private:
    const http::ClientOptions options_;
    std::mutex mu_;
    std::shared_ptr<http::Client> client_;
};

// The page's HTTP service: a server that never finishes (or a page that never reads) holds a
// request no longer than this.
inline constexpr std::chrono::seconds kPageConnectLimit{10};
inline constexpr std::chrono::seconds kPageRequestLimit{60};
http::ClientOptions page_client_options();

// One of the page's [name, value] header pairs, or nothing when it is not two strings.
std::optional<std::pair<std::string, std::string>> header_pair(const nlohmann::json& pair);

// A time-out the page gave in milliseconds, or nothing when it is not a non-negative integer.
std::optional<std::chrono::milliseconds> milliseconds(const nlohmann::json& value);

}  // namespace qorb::webview::plugins

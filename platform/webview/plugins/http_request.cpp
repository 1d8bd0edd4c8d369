#include "platform/webview/plugins/http_request.hpp"

#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {

std::shared_ptr<http::Client> LazyHttpClient::get() {
    std::lock_guard lock(mu_);
    if (shut_down_) throw Refusal("the HTTP client is shut down");
    if (!client_) {
        auto made = http::Client::create(runtime_, options_);
        if (!made) throw Refusal(made.error());
        client_ = std::move(*made);
    }
    return client_;
}

void LazyHttpClient::shutdown() {
    std::shared_ptr<http::Client> client;
    {
        std::lock_guard lock(mu_);
        shut_down_ = true;
        client = client_;
    }
    if (client) client->shutdown();
}

std::optional<std::pair<std::string, std::string>> header_pair(const nlohmann::json& pair) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::nullopt;
    return std::pair(pair[0].get<std::string>(), pair[1].get<std::string>());
}

std::optional<std::chrono::milliseconds> milliseconds(const nlohmann::json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    return std::chrono::milliseconds(value.get<std::uint64_t>());
}

}  // namespace qorb::webview::plugins

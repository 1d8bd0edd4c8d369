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
    // Past what the type counts (2^63 ms and more) the page means no limit as well; converted
    // as it is, the count would turn negative and time out at once.
    const std::uint64_t count = value.get<std::uint64_t>();
    constexpr auto kLongest = std::chrono::milliseconds::max();
    if (count > static_cast<std::uint64_t>(kLongest.count())) return kLongest;
    return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(count));
}

}  // namespace qorb::webview::plugins

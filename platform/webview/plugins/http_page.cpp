/*
 * Builds an http::Request from a fetch call's clientConfig. A malformed field is refused with an
 * argument error naming clientConfig, and an out-of-scope address is refused with its own text.
 */
#include "platform/webview/plugins/http_page.hpp"

#include "platform/webview/plugins/http_request.hpp"
#include "platform/webview/plugins/http_scope.hpp"
#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {

http::Request page_request(const Call& c, const PageLimits& limits) {
    const auto config = c.arg<nlohmann::json>("clientConfig");
    const auto bad = [&c](std::string_view detail) {
        return Refusal(argument_error_text(c.command, "clientConfig", detail));
    };
    if (!config.is_object()) throw bad("expected an object");
    http::Request request;
    const auto url = config.value("url", nlohmann::json());
    if (!url.is_string()) throw bad("missing url");
    request.url = url.get<std::string>();
    // The scope is checked before the method, headers or data, so an out-of-scope address is
    // refused whatever the rest holds.
    if (!http_scope::allowed(request.url))
        throw Refusal("url not allowed on the configured scope: " + request.url);
    const auto method = config.value("method", nlohmann::json("GET"));
    if (!method.is_string()) throw bad("method must be a string");
    std::string name = method.get<std::string>();
    // The method is upper-cased and may hold only letters and hyphens. "post" becomes "POST",
    // "get" leaves the request's default method, and "GET /" is refused.
    for (char& ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (name.empty() || name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ-") != std::string::npos)
        throw bad("invalid method");
    if (name != "GET") request.method_name = name;
    for (const auto& pair : config.value("headers", nlohmann::json::array())) {
        auto header = header_pair(pair);
        if (!header) throw bad("headers must be [name, value] pairs of strings");
        request.headers.push_back(std::move(*header));
    }
    const auto data = config.value("data", nlohmann::json());
    if (!data.is_null())
        request.body = std::make_shared<const std::string>(bytes_of(c, "clientConfig", data));
    // A negative, fractional or absent value gives nothing and falls back to the limits. A page's
    // 5000 sets 5 s for connect and head, with no total limit.
    if (auto timeout = milliseconds(config.value("connectTimeout", nlohmann::json()))) {
        request.connect_timeout = *timeout;
        request.head_timeout = *timeout;
    } else {
        request.connect_timeout = limits.connect;
        request.timeout = limits.total;
    }
    return request;
}

}  // namespace qorb::webview::plugins

// The HTTP service: the page's requests, made by the native side.
//
// Page contract ("plugin:http|<command>"):
//   fetch {clientConfig: {method: string, url: string, headers?: [[name, value], ...],
//          data?: number[] | string | null, connectTimeout?: number}} -> rid (number)
//       Prepares one request; nothing is sent yet. `url` must be an http:// or https:// address
//       with a host; anything else rejects "url not allowed on the configured scope: URL".
//       `data` is the request body (bytes, or text sent as UTF-8); `connectTimeout` (ms) limits
//       the wait for the response head. Redirects to http and https addresses are followed.
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value], ...], rid}
//       Sends it and answers once the response head is in; the answer's `rid` names the body.
//       Rejects with the transfer's error text, or "request cancelled".
//   fetch_read_body {rid} -> number[], the next piece of the body as it arrives; [] once the
//       body has ended. Rejects with the transfer's error text when it broke off.
//   fetch_cancel {rid} -> null; ends the request (before or while sending); its pending
//       fetch_send rejects "request cancelled".
//   fetch_cancel_body {rid} -> null; stops receiving the body; the next read answers [].
//   An unknown or closed rid rejects "resource id RID is invalid".
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <deque>
#include <mutex>

#include "platform/http/client.hpp"
#include "platform/webview/plugins/http_request.hpp"
#include "platform/webview/plugins/http_scope.hpp"
#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {

namespace http_scope {

bool allowed(std::string_view url) {
    const auto colon = url.find("://");
    if (colon == std::string_view::npos) return false;
    std::string scheme(url.substr(0, colon));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (scheme != "http" && scheme != "https") return false;
    const std::string_view rest = url.substr(colon + 3);
    const auto host_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, host_end);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos)
        authority = authority.substr(at + 1);
    return !authority.empty() && authority.front() != ':';
}

}  // namespace http_scope

namespace {

using Wake = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

// One page request: prepared by fetch, sent by fetch_send, its body read piece by piece.
struct Fetch {
    explicit Fetch(asio::any_io_executor ex) : wake(ex, 1) {}

    http::Request request;
    std::string url;
    std::shared_ptr<http::Transfer> transfer;

    std::mutex mu;
    bool cancelled = false;
    bool sent = false;
    bool body_ended = false;
    std::optional<std::string> body_error;
    std::deque<std::string> pieces;
    Wake wake;  // a coalescing signal: readers re-check the queue after each wake

    void notify() { wake.try_send(asio::error_code{}, 0); }

    void cancel() {
        std::shared_ptr<http::Transfer> t;
        {
            std::lock_guard lock(mu);
            cancelled = true;
            t = transfer;
        }
        if (t) t->cancel();
        notify();
    }
};

std::string error_text(const http::Error& e) {
    switch (e.kind) {
        case http::Error::Kind::Cancelled:
            return "request cancelled";
        case http::Error::Kind::HeadTimeout:
            return "request timed out";
        case http::Error::Kind::IdleTimeout:
            return "the response body stalled";
        case http::Error::Kind::Failed:
            break;
    }
    return e.message;
}

http::Request build_request(const Call& c) {
    const auto config = c.arg<nlohmann::json>("clientConfig");
    const auto bad = [&c](std::string_view detail) {
        return Refusal(argument_error_text(c.command, "clientConfig", detail));
    };
    if (!config.is_object()) throw bad("expected an object");
    http::Request request;
    const auto url = config.value("url", nlohmann::json());
    if (!url.is_string()) throw bad("missing url");
    request.url = url.get<std::string>();
    if (!http_scope::allowed(request.url))
        throw Refusal("url not allowed on the configured scope: " + request.url);
    const auto method = config.value("method", nlohmann::json("GET"));
    if (!method.is_string()) throw bad("method must be a string");
    std::string name = method.get<std::string>();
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
    if (auto timeout = milliseconds(config.value("connectTimeout", nlohmann::json())))
        request.head_timeout = *timeout;
    return request;
}

}  // namespace

void install_http(Host& host) {
    constexpr std::string_view kService = "http";
    auto h = host.shared_from_this();
    auto client = std::make_shared<LazyHttpClient>();
    const auto get_client = [client] { return client->get(); };

    host.add(kService, "fetch", [h](const Call& c) -> Outcome {
        auto fetch = std::make_shared<Fetch>(h->executor());
        fetch->request = build_request(c);
        fetch->url = fetch->request.url;
        return h->resources().add(fetch);
    });

    host.add_task(kService, "fetch_send", [h, get_client](Call c) -> asio::awaitable<Outcome> {
        auto fetch = h->resources().get<Fetch>(c.arg<Rid>("rid"));
        if (!fetch) co_return std::unexpected(fetch.error());
        auto f = *fetch;
        http::Request request;
        {
            std::lock_guard lock(f->mu);
            if (f->cancelled) co_return std::unexpected(std::string("request cancelled"));
            if (f->sent) co_return std::unexpected(std::string("request already sent"));
            f->sent = true;
            request = std::move(f->request);
        }
        std::weak_ptr<Fetch> weak = f;
        request.on_data = [weak](std::string_view piece) {
            auto f = weak.lock();
            if (!f) return false;
            {
                std::lock_guard lock(f->mu);
                if (f->body_ended) return false;
                f->pieces.emplace_back(piece);
            }
            f->notify();
            return true;
        };
        auto transfer = get_client()->start(std::move(request));
        {
            std::lock_guard lock(f->mu);
            f->transfer = transfer;
            if (f->cancelled) transfer->cancel();
        }
        auto head = co_await transfer->head();
        // The body's end is recorded whenever it comes, read or not.
        asio::co_spawn(
            h->executor(),
            [transfer, f]() -> asio::awaitable<void> {
                auto end = co_await transfer->finish();
                {
                    std::lock_guard lock(f->mu);
                    if (!end && end.error().kind != http::Error::Kind::Cancelled && !f->body_ended)
                        f->body_error = error_text(end.error());
                    f->body_ended = true;
                }
                f->notify();
            },
            asio::detached);
        if (!head) co_return std::unexpected(error_text(head.error()));
        nlohmann::json headers = nlohmann::json::array();
        for (const auto& [name, value] : head->headers) headers.push_back({name, value});
        co_return nlohmann::json{{"status", head->status},
                                 {"statusText", head->reason},
                                 {"url", f->url},
                                 {"headers", std::move(headers)},
                                 {"rid", h->resources().add(f)}};
    });

    host.add_task(kService, "fetch_read_body", [h](Call c) -> asio::awaitable<Outcome> {
        auto fetch = h->resources().get<Fetch>(c.arg<Rid>("rid"));
        if (!fetch) co_return std::unexpected(fetch.error());
        auto f = *fetch;
        for (;;) {
            {
                std::lock_guard lock(f->mu);
                if (!f->pieces.empty()) {
                    std::string piece = std::move(f->pieces.front());
                    f->pieces.pop_front();
                    co_return bytes_json(piece);
                }
                if (f->body_error) co_return std::unexpected(*f->body_error);
                if (f->body_ended || f->cancelled) co_return nlohmann::json::array();
                if (!f->sent) co_return std::unexpected(std::string("request not sent"));
            }
            auto [ec, ignored] =
                co_await f->wake.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
            if (ec) co_return nlohmann::json::array();
        }
    });

    host.add(kService, "fetch_cancel", [h](const Call& c) -> Outcome {
        auto fetch = h->resources().get<Fetch>(c.arg<Rid>("rid"));
        if (!fetch) return std::unexpected(fetch.error());
        (*fetch)->cancel();
        return nullptr;
    });

    host.add(kService, "fetch_cancel_body", [h](const Call& c) -> Outcome {
        auto fetch = h->resources().get<Fetch>(c.arg<Rid>("rid"));
        if (!fetch) return std::unexpected(fetch.error());
        auto f = *fetch;
        std::shared_ptr<http::Transfer> t;
        {
            std::lock_guard lock(f->mu);
            f->body_ended = true;
            f->pieces.clear();
            t = f->transfer;
        }
        if (t) t->cancel();
        f->notify();
        return nullptr;
    });
}

}  // namespace qorb::webview::plugins

// The HTTP service: the page's requests, made by the native side.
//
// Page contract ("plugin:http|<command>"):
//   fetch {clientConfig: {method: string, url: string, headers?: [[name, value], ...],
//          data?: number[] | string | null, connectTimeout?: number}} -> rid (number)
//       Prepares one request; nothing is sent yet. `url` must be an http:// or https:// address
//       with a host; anything else rejects "url not allowed on the configured scope: URL".
//       `data` is the request body (bytes, or text sent as UTF-8); `connectTimeout` (ms) limits
//       the connection and the wait for the response head. Redirects to http and https
//       addresses are followed.
//   fetch_send {rid} -> {status, statusText, url, headers: [[name, value], ...], rid}
//       Sends it and answers once the response head is in; the answer's `rid` names the body.
//       Rejects with the transfer's error text, or "request cancelled".
//   fetch_read_body {rid} -> number[], the next piece of the body as it arrives; [] once the
//       body has ended. Rejects with the transfer's error text when it broke off.
//   fetch_cancel {rid} -> null; ends the request (before or while sending); its pending
//       fetch_send rejects "request cancelled".
//   fetch_cancel_body {rid} -> null; stops receiving the body; the next read answers [].
//   A body waits for the page in a queue of at most 4 MiB, and all bodies together hold at most
//   32 MiB; while either is full the server waits (a body the page has read empty still gets
//   its next piece).
//   Without a connectTimeout a request ends after 10 s without a connection or 60 s in all,
//   read or not; with one, that time is its only limit.
//   An unknown or closed rid rejects "resource id RID is invalid".
#include <mutex>

#include "platform/http/client.hpp"
#include "platform/webview/plugins/http_body.hpp"
#include "platform/webview/plugins/http_page.hpp"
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

// One page request: prepared by fetch, sent by fetch_send, its body read piece by piece.
struct Fetch {
    Fetch(asio::any_io_executor ex, std::shared_ptr<BodyPool> pool)
        : body(std::make_shared<PageBody>(std::move(ex), std::move(pool))) {}
    // A page that closes the resource without reading to the end is done with it too.
    ~Fetch() { body->close(); }
    Fetch(const Fetch&) = delete;
    Fetch& operator=(const Fetch&) = delete;

    http::Request request;
    std::string url;
    std::shared_ptr<PageBody> body;

    std::mutex mu;
    bool cancelled = false;
    bool sent = false;

    void cancel() {
        {
            std::lock_guard lock(mu);
            cancelled = true;
        }
        body->close();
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

}  // namespace

void install_http(Host& host) {
    constexpr std::string_view kService = "http";
    auto h = host.shared_from_this();
    const auto get_client = [client = host.http_client()] { return client->get(); };
    auto pool = std::make_shared<BodyPool>();
    host.on_release([pool] { pool->close_all(); });

    host.add(kService, "fetch", [h, pool](const Call& c) -> Outcome {
        auto fetch = std::make_shared<Fetch>(h->executor(), pool);
        fetch->request = page_request(c);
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
        request.on_data = PageBody::receiver(f->body);
        auto transfer = get_client()->start(std::move(request));
        f->body->attach(transfer);
        auto head = co_await transfer->head();
        // The body's end is recorded whenever it comes, read or not.
        asio::co_spawn(
            h->executor(),
            [transfer, body = f->body]() -> asio::awaitable<void> {
                auto end = co_await transfer->finish();
                std::optional<std::string> error;
                if (!end && end.error().kind != http::Error::Kind::Cancelled)
                    error = error_text(end.error());
                body->finish(std::move(error));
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
        {
            std::lock_guard lock(f->mu);
            if (!f->sent && !f->cancelled)
                co_return std::unexpected(std::string("request not sent"));
        }
        auto piece = co_await f->body->read();
        if (!piece) co_return std::unexpected(piece.error());
        co_return bytes_json(*piece);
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
        (*fetch)->body->close();
        return nullptr;
    });
}

}  // namespace qorb::webview::plugins

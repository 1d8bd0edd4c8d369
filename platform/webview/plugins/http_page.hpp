#pragma once
// The request a page's fetch describes (its clientConfig, see http.cpp), and the time limits it
// runs under.
#include <chrono>

#include "platform/http/client.hpp"
#include "platform/webview/plugins/host.hpp"

namespace qorb::webview::plugins {

// Where the page gives no connectTimeout, a server that never finishes (or a page that never
// reads) holds a request no longer than this: `connect` to connect, `total` in all. A page's
// own connectTimeout takes their place: it bounds the connection and the wait for the head,
// and no limit of ours then cuts the transfer short (the page ends it with fetch_cancel).
struct PageLimits {
    http::Millis connect = std::chrono::seconds(10);
    http::Millis total = std::chrono::seconds(60);
};

// The request of the call's "clientConfig"; a Refusal for an address outside the scope or an
// argument of the wrong form.
http::Request page_request(const Call& c, const PageLimits& limits = {});

}  // namespace qorb::webview::plugins

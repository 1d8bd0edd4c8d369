/*
 * Copies of a responder share one State, so only the first respond call delivers; if every copy is
 * dropped unanswered, the State's destructor sends a 500 "No response". serve_asset maps a request
 * path to an asset table entry, and asset_scheme_handler wraps it into a handler that answers at
 * once.
 */
#include "platform/webview/scheme.hpp"

#include <atomic>

#include "platform/webview/media_types.hpp"

namespace qorb::webview {

SchemeResponse SchemeResponse::text(int status, std::string body) {
    return {status, "text/plain", std::move(body), {}};
}

struct SchemeResponder::State {
    std::function<void(SchemeResponse)> deliver;
    std::atomic<bool> answered{false};

    // A request nobody answers would hang the page's load for ever.
    ~State() {
        if (!answered && deliver) deliver(SchemeResponse::text(500, "No response"));
    }
};

SchemeResponder::SchemeResponder(std::function<void(SchemeResponse)> deliver)
    : state_(std::make_shared<State>()) {
    state_->deliver = std::move(deliver);
}

void SchemeResponder::respond(SchemeResponse response) const {
    // exchange sets the flag and returns its old value in one atomic step, so of two threads
    // answering at once only one delivers.
    if (state_->answered.exchange(true)) return;
    state_->deliver(std::move(response));
}

SchemeResponse serve_asset(const AssetTable& table, const std::string& path,
                           const std::string& index,
                           const std::vector<std::pair<std::string, std::string>>& html_headers) {
    // An empty path or "/" reads the index key; any other path is looked up exactly as given.
    const std::string& key = path.empty() || path == "/" ? index : path;
    auto bytes = table.get(key);
    if (!bytes) {
        if (bytes.error() == AssetError::NotFound) return SchemeResponse::text(404, "Not Found");
        return SchemeResponse::text(500, std::string(to_string(bytes.error())));
    }
    SchemeResponse response{200, std::string(media_type_for_path(key)), std::move(*bytes), {}};
    if (response.media_type == "text/html") response.headers = html_headers;
    return response;
}

SchemeHandler asset_scheme_handler(const AssetTable& table, std::string index,
                                   std::vector<std::pair<std::string, std::string>> html_headers) {
    // The table is captured by reference, so it must outlive the handler.
    return [&table, index = std::move(index), html_headers = std::move(html_headers)](
               SchemeRequest request, SchemeResponder responder) {
        responder.respond(serve_asset(table, request.path, index, html_headers));
    };
}

}  // namespace qorb::webview

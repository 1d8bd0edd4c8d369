#pragma once
// Custom URI schemes ("ota://localhost/index.html"). The handler receives each request with a
// responder it may answer later from any thread; the answer is carried to the main thread.
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/webview/assets.hpp"

namespace qorb::webview {

struct SchemeRequest {
    std::string uri;     // the whole address
    std::string path;    // its path, without query or fragment, not percent-decoded
    std::string method;  // "GET" when the engine does not say
};

struct SchemeResponse {
    int status = 200;
    std::string media_type;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type

    static SchemeResponse text(int status, std::string body);
};

class SchemeResponder {
  public:
    explicit SchemeResponder(std::function<void(SchemeResponse)> deliver);
    // The first answer counts; later ones are dropped.
    void respond(SchemeResponse response) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

// Serves an embedded table: "/" means `index`; every response is labelled by extension, and
// HTML pages also carry `html_headers` (the content security policy, for one).
SchemeHandler asset_scheme_handler(
    const AssetTable& table, std::string index = "/index.html",
    std::vector<std::pair<std::string, std::string>> html_headers = {});

// The answer asset_scheme_handler gives, without a web view.
SchemeResponse serve_asset(const AssetTable& table, const std::string& path,
                           const std::string& index,
                           const std::vector<std::pair<std::string, std::string>>& html_headers);

}  // namespace qorb::webview

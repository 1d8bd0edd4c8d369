#pragma once
// The "ota" URI scheme: serves the files of the active bundle to the web view. The root address
// gives the bundle's "index.html"; any other path is a file at that relative path. Answers carry
// exactly one header, Content-Type:
//   403 "Forbidden"   the path holds "..", a backslash, or begins with "//"
//   404 "Not Found"   no active bundle, no such file, or a file that cannot be read
//   200               the file's bytes, labelled by its extension
// Paths are taken as they come, without percent-decoding, and nothing else is a default
// document: a directory is answered 404.
#include <asio/any_io_executor.hpp>
#include <functional>
#include <memory>
#include <string_view>

#include "app/src/ota/manager.hpp"
#include "platform/webview/scheme.hpp"

namespace qorb::app::ota {

// `manager` may be null (not yet created): every answer that needs it is then 404.
webview::SchemeResponse serve_ota_asset(const OtaManager* manager, std::string_view path);

// One detached task per request on `executor`; each answers its responder exactly once.
webview::SchemeHandler ota_scheme_handler(
    asio::any_io_executor executor,
    std::function<std::shared_ptr<OtaManager>()> manager = get_ota_manager);

// The setup hook's step before the window is shown (main thread): with an active bundle that
// has its "index.html", point the window at "ota://localhost/"; with an active bundle without
// one, reset the bundle state (blocking until the reset has finished on `executor`) and keep the
// built-in front-end; with no active bundle, do nothing.
void navigate_at_startup(const std::shared_ptr<OtaManager>& manager, MainWindow& window,
                         asio::any_io_executor executor);

}  // namespace qorb::app::ota

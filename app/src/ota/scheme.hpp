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
#include <optional>
#include <string>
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

// The start-up navigation of the setup hook (main thread, before the window is shown): the
// address the main window starts at. "ota://localhost/" for an active bundle that has its
// "index.html"; for an active bundle without one, the bundle state is reset first (blocking until
// the reset has finished on `executor`) and the built-in front-end stays, as it does without an
// active bundle or a manager.
std::optional<std::string> startup_address(const std::shared_ptr<OtaManager>& manager,
                                           asio::any_io_executor executor);

}  // namespace qorb::app::ota

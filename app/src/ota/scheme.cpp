/*
 * Answers the web view's ota-scheme requests from the active bundle's files and picks the start-up
 * address. serve_ota_asset maps a path to a file through the manager and reads it;
 * ota_scheme_handler runs that in one detached task per request; startup_address chooses between
 * the bundle and the built-in front-end.
 */
#include "app/src/ota/scheme.hpp"

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <string>

#include "app/src/ota/files.hpp"
#include "platform/webview/media_types.hpp"
#include "runtime/runtime.hpp"

namespace qorb::app::ota {

webview::SchemeResponse serve_ota_asset(const OtaManager* manager, std::string_view path) {
    // Only one leading slash is stripped, so "/" becomes empty and gives the index file, while
    // "//x" keeps a slash and is refused below.
    if (path.starts_with('/')) path.remove_prefix(1);
    const std::string relative = path.empty() ? std::string(kIndexFile) : std::string(path);
    // This runs before the manager check, so a forbidden path is answered 403 even when there is
    // no manager.
    if (relative.find("..") != std::string::npos || relative.find('\\') != std::string::npos ||
        relative.starts_with('/'))
        return webview::SchemeResponse::text(403, "Forbidden");
    if (!manager) return webview::SchemeResponse::text(404, "Not Found");
    auto file = manager->resolve_active_asset(relative);
    if (!file) return webview::SchemeResponse::text(404, "Not Found");
    auto bytes = read_file_no_link(*file);
    if (!bytes) return webview::SchemeResponse::text(404, "Not Found");
    // The type comes from the name after index substitution, so the root is labelled as the index
    // file.
    return {200, std::string(webview::media_type_for_path(relative)), std::move(*bytes), {}};
}

webview::SchemeHandler ota_scheme_handler(asio::any_io_executor executor,
                                          std::function<std::shared_ptr<OtaManager>()> manager) {
    return [executor, manager = std::move(manager)](webview::SchemeRequest request,
                                                    webview::SchemeResponder responder) {
        // The lambda captures nothing and takes its inputs by value, so they live in the coroutine
        // frame after the handler call returns.
        auto task = [](std::function<std::shared_ptr<OtaManager>()> manager,
                       webview::SchemeRequest request,
                       webview::SchemeResponder responder) -> asio::awaitable<void> {
            // The getter is called per request, and the shared pointer keeps the manager alive
            // until the answer is given.
            auto owner = manager();
            responder.respond(serve_ota_asset(owner.get(), request.path));
            co_return;
        };
        runtime::spawn_detached(executor, task(manager, std::move(request), std::move(responder)),
                                "ota scheme request");
    };
}

std::optional<std::string> startup_address(const std::shared_ptr<OtaManager>& manager,
                                           asio::any_io_executor executor) {
    if (!manager || !manager->active_bundle()) return std::nullopt;
    if (manager->resolve_active_asset(kIndexFile)) return std::string(kOtaRootUrl);
    // This blocks until reset finishes on executor, so another thread must run that executor.
    auto done = asio::co_spawn(executor, manager->reset(), asio::use_future);
    done.wait();
    return std::nullopt;
}

}  // namespace qorb::app::ota

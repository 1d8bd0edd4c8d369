// What app/src/ota contributes to the application (see wiring.hpp). Owned by that library.
#include <memory>

#include "app/src/core/app_paths.hpp"
#include "app/src/ota/commands.hpp"
#include "app/src/ota/fatal.hpp"
#include "app/src/ota/manager.hpp"
#include "app/src/ota/scheme.hpp"
#include "app/src/shell/config.hpp"
#include "app/src/shell/wiring.hpp"
#include "platform/webview/main_loop.hpp"

QORB_EMBEDDED_ASSETS(frontend)

namespace qorb::app::shell {
namespace {

// The web view's window "main", navigated on the main thread whichever thread asks; once the
// main loop has ended there is no window to navigate, and the call fails at once.
class WebViewMainWindow final : public ota::MainWindow {
  public:
    explicit WebViewMainWindow(webview::App& app) : app_(app) {}

    std::expected<bool, std::string> navigate(const std::string& url) override {
        return webview::call_on_main([&app = app_, url] {
            auto window = app.window(config::kMainWindow.label);
            if (!window) return false;
            window->navigate(url);
            return true;
        });
    }

  private:
    webview::App& app_;
};

// The web view applies the page's security policy to every HTML page it shows, a bundle's
// pages included: the bundle's handler answers with its one header, and the policy is added
// on the way to the web view, as for the built-in front-end.
webview::SchemeHandler with_security_policy(webview::SchemeHandler handler) {
    return [handler = std::move(handler)](webview::SchemeRequest request,
                                          webview::SchemeResponder responder) {
        handler(std::move(request),
                webview::SchemeResponder([responder](webview::SchemeResponse response) {
                    if (response.media_type == "text/html")
                        response.headers.emplace_back("Content-Security-Policy",
                                                      std::string(config::kContentSecurityPolicy));
                    responder.respond(std::move(response));
                }));
    };
}

}  // namespace

void wire_ota(Wiring& wiring, const Services& services) {
    for (auto& [name, command] : ota::ota_commands()) wiring.tasks[name] = std::move(command);
    wiring.ota_scheme = with_security_policy(ota::ota_scheme_handler(services.executor));
    wiring.init_bundle_manager = [](const Services& services) {
        auto dir = app_data_dir();
        if (!dir) ota::fatal("Failed to get app data dir");
        ota::OtaOptions options;
        options.executor = services.executor;
        options.app_data_dir = *dir;
        options.service = ota::update_service();
        options.embedded = &qorb::embedded::frontend();
        options.window = std::make_shared<WebViewMainWindow>(services.app);
        // The sink lives until the runtime has stopped, and with it every bundle operation.
        options.events = std::shared_ptr<EventSink>(&services.events, [](EventSink*) {});
        ota::init_ota_manager(std::move(options));
    };
    wiring.release_bundle_manager = [] { ota::release_ota_manager(); };
    wiring.startup_url = [executor = services.executor] {
        return ota::startup_address(ota::get_ota_manager(), executor);
    };
}

}  // namespace qorb::app::shell

// The page's plug-in services (see wiring.hpp). Owned by platform/webview/plugins.
#include "app/src/shell/config.hpp"
#include "app/src/shell/wiring.hpp"
#include "platform/webview/plugins/plugins.hpp"

namespace qorb::app::shell {

void wire_plugins(PluginServices& plugins, const Services& services) {
    namespace p = webview::plugins;
    p::PluginOptions options;
    options.executor = services.executor;
    options.product_name = std::string(config::kIdentity.product_name);
    options.version = std::string(config::kIdentity.version);
    options.identifier = std::string(config::kIdentity.identifier);
    // A build without an update host asks no update service: the updater stays unconfigured.
    if (config::updater_endpoint().starts_with("http"))
        options.updater.endpoint = config::updater_endpoint();
    options.updater.public_key = std::string(config::updater_public_key());
    // The process service's exit ends the event loop with the status, as the tray's quit does.
    options.exit = services.exit;
    auto host = std::make_shared<p::Host>(services.app, std::move(options));

    plugins.core = {p::plugin(host, "core")};
    plugins.http = p::plugin(host, "http");
    plugins.notification = p::plugin(host, "notification");
    plugins.shell = p::plugin(host, "shell");
    plugins.updater = p::plugin(host, "updater");
    plugins.process = p::plugin(host, "process");
    plugins.os = p::plugin(host, "os");
    plugins.fs = p::plugin(host, "fs");
    plugins.autostart = p::plugin(host, "autostart");
    plugins.release = [host] { host->release(); };
}

}  // namespace qorb::app::shell

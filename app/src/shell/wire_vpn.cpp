// What app/src/vpn contributes to the application (see wiring.hpp). Owned by that library.
#include "app/src/shell/config.hpp"
#include "app/src/shell/wiring.hpp"
#include "app/src/vpn/service_install.hpp"
#include "app/src/vpn/vpn_client.hpp"
#include "app/src/vpn/vpn_commands.hpp"
#include "common/paths.hpp"
#include "platform/webview/main_loop.hpp"

namespace qorb::app::shell {

void wire_vpn(Wiring& wiring, const Services& services) {
    for (auto& c : vpn::vpn_commands()) wiring.tasks[std::string(c.name)] = c.run;
    // The application's exit status is 0 unless something set another.
    vpn::InstallContext install{.app_version = std::string(config::kIdentity.version),
                                .exit_app = [] { webview::quit(); }};
    for (auto& c : vpn::install_commands(std::move(install)))
        wiring.tasks[std::string(c.name)] = c.run;
    // The sink lives until the runtime has stopped, longer than every task that emits.
    std::shared_ptr<EventSink> events(&services.events, [](EventSink*) {});
    wiring.start_vpn_client = [events](const Services& s) {
        auto link = vpn::make_vpn_link(s.executor, events);
        if (!vpn::publish_vpn_client(link.client)) return;  // the first client stays
        vpn::start_link_tasks(s.executor, link, common::Paths{}.socket_path());
    };
    wiring.release_vpn_client = [] { vpn::release_vpn_client(); };
}

}  // namespace qorb::app::shell

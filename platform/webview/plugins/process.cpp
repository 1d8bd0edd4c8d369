// The process service: ending and restarting the application from the page.
//
// Page contract ("plugin:process|<command>"):
//   exit {code?: number} -> never answers; the program ends with status `code` (0 when absent)
//   restart {}           -> never answers; the program is replaced by a new run of the same
//                           executable (the single-instance guard goes with the old one)
#include "platform/webview/main_loop.hpp"
#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {

void install_process(Host& host) {
    constexpr std::string_view kService = "process";
    auto h = host.shared_from_this();
    host.app().commands().add(command_name(kService, "exit"), [h](Invocation call) {
        Call c{call.command, call.args, call.origin};
        int code = 0;
        try {
            code = c.arg<std::optional<int>>("code").value_or(0);
        } catch (const std::exception& e) {
            call.responder.reject(e.what());
            return;
        }
        // After the loop has delivered this call; the page's promise stays pending.
        post_to_main([h, code, keep = std::make_shared<Invocation>(std::move(call))] {
            h->options().exit(code);
        });
    });
    host.app().commands().add(command_name(kService, "restart"), [h](Invocation call) {
        post_to_main(
            [h, keep = std::make_shared<Invocation>(std::move(call))] { h->options().restart(); });
    });
}

}  // namespace qorb::webview::plugins

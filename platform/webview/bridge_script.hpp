#pragma once
// The page side of the bridge, injected at document start into every frame.
//
// Two scripts, because any page the view shows can call a message handler that is visible in
// its own script world. The handler therefore lives only in an isolated world ("qorb-bridge")
// whose script relays invocations and events solely for documents whose location is one of
// the trusted schemes; the page's world gets window.__QORB__, which talks to the relay through
// DOM events. A document from anywhere else gets neither, and a page cannot forge location.
#include <string>
#include <string_view>
#include <vector>

namespace qorb::webview {

inline constexpr std::string_view kBridgeWorld = "qorb-bridge";
inline constexpr std::string_view kBridgeHandler = "qorb";

// `trusted_schemes` without the colon, for example {"qorb", "ota"}.
std::string relay_script(const std::vector<std::string>& trusted_schemes);
std::string page_script(const std::vector<std::string>& trusted_schemes);

// The script, run in the bridge world, that hands one event to the page's listeners.
std::string emit_script(std::string_view event, std::string_view payload_json);

// The reply to one invocation as the relay expects it.
std::string reply_envelope(bool ok, std::string_view value_json_or_error);

// True when `uri` starts with one of the schemes and a colon (case-insensitive).
bool uri_has_scheme(std::string_view uri, const std::vector<std::string>& schemes);

}  // namespace qorb::webview

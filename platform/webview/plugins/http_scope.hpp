#pragma once
#include <string_view>

namespace qorb::webview::plugins::http_scope {

// The page may reach "http://*" and "https://*": any host, no other scheme (file, ftp, data,
// ...). The scheme is compared without regard to case and must be followed by "//" and a host.
bool allowed(std::string_view url);

}  // namespace qorb::webview::plugins::http_scope

#pragma once
// A plug-in service: a named group of page commands ("plugin:<name>|<command>") and whatever
// native state they need. The application installs its services in a fixed order before the
// first window exists; each install registers its commands on the App.
#include <functional>
#include <string>

#include "platform/webview/app.hpp"

namespace qorb::webview {

struct Plugin {
    std::string name;                   // "http", "fs", ...; the middle of its command names
    std::function<void(App&)> install;  // main thread; empty for a service with nothing to add
};

}  // namespace qorb::webview

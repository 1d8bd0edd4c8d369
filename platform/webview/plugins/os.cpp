// The operating-system service: facts about the machine, all read once per call.
//
// Page contract ("plugin:os|<command>", no arguments; every answer a string unless said):
//   arch          -> the processor architecture: "x86_64", "aarch64", ...
//   exe_extension -> the executable file extension without its dot ("" on this system)
//   family        -> "unix"
//   hostname      -> the machine's host name
//   locale        -> the user's language as a BCP-47 tag ("de-DE") from LC_ALL, LC_MESSAGES
//                    or LANG, or null when none is set (or it is "C"/"POSIX")
//   os_type       -> "linux"
//   platform      -> "linux"
//   version       -> the kernel release
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/webview/plugins/os_info.hpp"
#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {

namespace os {

std::optional<std::string> bcp47(std::string_view posix) {
    // "de_DE.UTF-8@euro" -> "de-DE"
    posix = posix.substr(0, posix.find_first_of(".@"));
    if (posix.empty() || posix == "C" || posix == "POSIX") return std::nullopt;
    std::string tag(posix);
    for (char& c : tag)
        if (c == '_') c = '-';
    return tag;
}

std::optional<std::string> locale() {
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value && *value) return bcp47(value);
    }
    return std::nullopt;
}

}  // namespace os

void install_os(Host& host) {
    constexpr std::string_view kService = "os";
    const auto uname_field = [](auto pick) {
        struct utsname u {};
        ::uname(&u);
        return std::string(pick(u));
    };
    host.add(kService, "arch", [uname_field](const Call&) -> Outcome {
        return uname_field([](const utsname& u) { return u.machine; });
    });
    host.add(kService, "exe_extension", [](const Call&) -> Outcome { return ""; });
    host.add(kService, "family", [](const Call&) -> Outcome { return "unix"; });
    host.add(kService, "hostname", [uname_field](const Call&) -> Outcome {
        return uname_field([](const utsname& u) { return u.nodename; });
    });
    host.add(kService, "locale", [](const Call&) -> Outcome {
        const auto tag = os::locale();
        return tag ? nlohmann::json(*tag) : nlohmann::json(nullptr);
    });
    host.add(kService, "os_type", [](const Call&) -> Outcome { return "linux"; });
    host.add(kService, "platform", [](const Call&) -> Outcome { return "linux"; });
    host.add(kService, "version", [uname_field](const Call&) -> Outcome {
        return uname_field([](const utsname& u) { return u.release; });
    });
}

}  // namespace qorb::webview::plugins

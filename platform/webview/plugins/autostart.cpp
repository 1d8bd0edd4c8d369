// The launch-at-login service.
//
// Page contract ("plugin:autostart|<command>", no arguments):
//   enable     -> null; writes ~/Library/LaunchAgents/QORB.plist (the application's name), a
//                 launch agent that runs this executable at login, replacing an older one
//   disable    -> null; removes that file (no file is not an error)
//   is_enabled -> boolean: the file exists
//   A failing file operation rejects "failed to <verb> PATH: <reason>".
#include "platform/webview/plugins/autostart.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstring>

#include "common/files.hpp"
#include "common/plist.hpp"
#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {

namespace autostart {

namespace {

std::string xml_text(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::filesystem::path agent_path(const std::filesystem::path& home, const std::string& name) {
    return home / "Library/LaunchAgents" / (name + ".plist");
}

std::string agent_plist(const std::string& name, const std::filesystem::path& executable) {
    return fmt::format(
        "{}"
        "<dict>\n"
        "  <key>Label</key>\n"
        "  <string>{}</string>\n"
        "  <key>ProgramArguments</key>\n"
        "  <array>\n"
        "    <string>{}</string>\n"
        "  </array>\n"
        "  <key>RunAtLoad</key>\n"
        "  <true/>\n"
        "</dict>\n"
        "</plist>\n",
        common::kPlistPrologue, xml_text(name), xml_text(executable.string()));
}

}  // namespace autostart

void install_autostart(Host& host) {
    constexpr std::string_view kService = "autostart";
    auto h = host.shared_from_this();
    const auto file = [h] {
        return autostart::agent_path(h->options().home, h->options().product_name);
    };
    const auto fail = [](std::string_view verb, const std::filesystem::path& p, int error) {
        return std::unexpected(
            fmt::format("failed to {} {}: {}", verb, p.string(), std::strerror(error)));
    };
    host.add_blocking(
        kService, "enable", runtime::BlockingKind::files, [h, file, fail](const Call&) -> Outcome {
            const auto path = file();
            std::error_code ec;
            std::filesystem::create_directories(path.parent_path(), ec);
            if (ec) return fail("create", path.parent_path(), ec.value());
            const std::string text =
                autostart::agent_plist(h->options().product_name, h->options().executable);
            // launchd never reads half an agent; a link at the path is replaced, not written
            // through.
            if (auto written = common::write_file_atomically(path, text, 0644); !written)
                return fail("write", path, written.error().error.value());
            return nullptr;
        });
    host.add_blocking(kService, "disable", runtime::BlockingKind::files,
                      [file, fail](const Call&) -> Outcome {
                          const auto path = file();
                          if (::unlink(path.c_str()) != 0 && errno != ENOENT)
                              return fail("remove", path, errno);
                          return nullptr;
                      });
    host.add_blocking(
        kService, "is_enabled", runtime::BlockingKind::files, [file](const Call&) -> Outcome {
            std::error_code ec;
            return std::filesystem::exists(std::filesystem::symlink_status(file(), ec));
        });
}

}  // namespace qorb::webview::plugins

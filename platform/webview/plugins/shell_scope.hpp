#pragma once
// What the page may run and open through the shell service.
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process/process.hpp"

namespace qorb::webview::plugins::shell_scope {

// The one program the page may run: the sidecar entry "sidecar/daemon", the service program
// shipped beside the application's executable.
inline constexpr std::string_view kSidecar = "sidecar/daemon";
inline constexpr std::string_view kSidecarFile = "qorb-daemon";
// Its arguments: exactly one, equal as a whole to one of these.
inline constexpr std::string_view kArgumentValidator = "--daemon|--install|--uninstall";

// The process to start for the page's request, or the refusal text. Nothing else is ever run.
std::expected<process::Invocation, std::string> sidecar_invocation(
    const std::string& program, const std::vector<std::string>& args,
    const std::filesystem::path& executable);

// Links the page may open: http://, https:// and mailto: followed by an address.
bool may_open(const std::string& uri);

}  // namespace qorb::webview::plugins::shell_scope

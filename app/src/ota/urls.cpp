/*
 * Builds the update service's addresses and the texts its answers are reported with. check_url
 * validates a base address and then appends the check path, form_encode turns fields into a query
 * string, asset_url names an asset by its hash, and status_text formats a response status.
 */
#include "app/src/ota/urls.hpp"

#include <fmt/format.h>

#include "app/src/ota/manager.hpp"
#include "platform/webview/media_types.hpp"

namespace qorb::app::ota {
namespace {

// Bytes that pass unencoded are ASCII letters, digits and the four marks * - . _.
bool form_safe(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

void append_form(std::string& out, std::string_view text) {
    // Each byte is handled alone, so a two-byte UTF-8 character becomes two %XX groups; a space
    // becomes + and, for example, & becomes %26.
    for (unsigned char c : text) {
        if (form_safe(c))
            out += static_cast<char>(c);
        else if (c == ' ')
            out += '+';
        else
            out += fmt::format("%{:02X}", c);
    }
}

}  // namespace

std::expected<std::string, std::string> check_url(std::string_view base_url) {
    const auto scheme_end = base_url.find("://");
    if (scheme_end == std::string_view::npos) return std::unexpected("relative URL without a base");
    const std::string_view scheme = base_url.substr(0, scheme_end);
    if (scheme != "http" && scheme != "https")
        return std::unexpected(fmt::format("unsupported scheme `{}`", scheme));
    const std::string_view rest = base_url.substr(scheme_end + 3);
    if (rest.empty() || rest.front() == '/' || rest.front() == ':')
        return std::unexpected("empty host");
    if (rest.find_first_of("?# ") != std::string_view::npos)
        return std::unexpected("base address holds a query, a fragment or a space");
    return fmt::format("{}/updates/{}/{}-ota/check", base_url, kAppIdentifier, kFrameworkName);
}

std::string form_encode(const http::Fields& fields) {
    std::string out;
    for (const auto& [key, value] : fields) {
        // The first field opens with ? and later ones with &; no fields give an empty string.
        out += out.empty() ? '?' : '&';
        append_form(out, key);
        out += '=';
        append_form(out, value);
    }
    return out;
}

std::string asset_url(std::string_view assets_url, std::string_view path, std::string_view hash) {
    const std::string_view extension = webview::path_extension(path);
    if (extension.empty()) return fmt::format("{}/{}", assets_url, hash);
    return fmt::format("{}/{}.{}", assets_url, hash, extension);
}

std::string status_text(const http::Head& head) {
    if (head.reason.empty()) return std::to_string(head.status);
    return fmt::format("{} {}", head.status, head.reason);
}

}  // namespace qorb::app::ota

#pragma once
// The update service's answer and the rules for accepting it, without any network.
#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorb::webview::plugins::updater {

// The endpoint template with {{target}}, {{arch}} and {{current_version}} filled in
// (each value percent-encoded).
std::string endpoint_url(std::string_view tmpl, std::string_view target, std::string_view arch,
                         std::string_view current_version);

// MAJOR.MINOR.PATCH with an optional "-pre-release" and "+build" (a leading "v" is allowed);
// ordered by the semantic-versioning rules, build metadata ignored.
struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;  // empty for a release
    std::string text;

    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};
std::optional<Version> parse_version(std::string_view text);

// The version a signature's trusted comment names: the tab-separated field
// "version:MAJOR.MINOR.PATCH" that the release tooling may sign beside the timestamp and the
// file name. Only this text is covered by the key; the service's JSON answer is not. Nothing
// when the comment has no such field (the standard signer writes the timestamp and the file
// only); an error when the field is there but does not name one version.
std::expected<std::optional<Version>, std::string> signed_version(std::string_view trusted_comment);

struct Release {
    Version version;
    std::string url;        // where the new executable is
    std::string signature;  // its Minisign signature file, base64-encoded
    std::string notes;
    std::string date;
    std::string raw_json;
};

// The service's JSON answer: {version, url, signature, notes?, pub_date?}, or the same fields
// per "<target>-<arch>" under "platforms". Nothing when it offers no build newer than
// `current`; an error when the answer is malformed or the address is not http(s).
std::expected<std::optional<Release>, std::string> parse_release(std::string_view body,
                                                                 std::string_view platform_key,
                                                                 const Version& current);

}  // namespace qorb::webview::plugins::updater

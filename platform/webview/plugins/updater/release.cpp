/*
 * Fills in the update check address, parses and orders semantic versions, reads the update
 * server's JSON answer into a Release when it names a newer version, and finds the version field
 * of a signed trusted comment. parse_release and signed_version both go through parse_version.
 * parse_release compares versions with Version's ordering before it looks at any build, then
 * checks the build's address with http_scope::allowed.
 */
#include "platform/webview/plugins/updater/release.hpp"

#include <fmt/format.h>

#include <charconv>

#include "common/json.hpp"
#include "platform/webview/plugins/http_scope.hpp"

namespace qorb::webview::plugins::updater {
namespace {

// Keeps letters, digits and "-._~"; every other byte becomes %XX in upper-case hex, so '+' gives
// %2B.
std::string percent_encoded(std::string_view value) {
    std::string out;
    for (const unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out.push_back(static_cast<char>(c));
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// The search resumes after the inserted text, so a replacement containing `what` is not replaced
// again.
void replace_all(std::string& text, std::string_view what, std::string_view with) {
    for (auto pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + with.size()))
        text.replace(pos, what.size(), with);
}

std::optional<std::uint64_t> number(std::string_view text) {
    // Digits only, with no leading zero except "0" itself, so "01" is refused; from_chars also
    // refuses signs and values over 64 bits.
    if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Pre-release identifiers compare numerically when both are numbers, numbers before words.
std::strong_ordering compare_pre_release(std::string_view a, std::string_view b) {
    // When one side is empty, comparing the two flags ranks the release above the pre-release: ""
    // against "rc.1" is true <=> false, which is greater; two empty sides are equal.
    if (a.empty() || b.empty()) return a.empty() <=> b.empty();  // a release is the newer
    while (!a.empty() || !b.empty()) {
        // When all identifiers so far are equal, the shorter list is lower: alpha < alpha.1.
        if (a.empty()) return std::strong_ordering::less;
        if (b.empty()) return std::strong_ordering::greater;
        const auto ea = a.find('.'), eb = b.find('.');
        const auto pa = a.substr(0, ea), pb = b.substr(0, eb);
        const auto na = number(pa), nb = number(pb);
        std::strong_ordering order = std::strong_ordering::equal;
        // Numbers compare by value (beta.2 < beta.11), a number sorts before a word, and two words
        // compare by bytes.
        if (na && nb)
            order = *na <=> *nb;
        else if (na || nb)
            order = na ? std::strong_ordering::less : std::strong_ordering::greater;
        else
            order = pa.compare(pb) <=> 0;
        if (order != 0) return order;
        a = ea == std::string_view::npos ? std::string_view() : a.substr(ea + 1);
        b = eb == std::string_view::npos ? std::string_view() : b.substr(eb + 1);
    }
    return std::strong_ordering::equal;
}

}  // namespace

std::string endpoint_url(std::string_view tmpl, std::string_view target, std::string_view arch,
                         std::string_view current_version) {
    std::string out(tmpl);
    // Values are encoded before they are inserted, and braces are always encoded, so a filled-in
    // value cannot form a later placeholder.
    replace_all(out, "{{target}}", percent_encoded(target));
    replace_all(out, "{{arch}}", percent_encoded(arch));
    replace_all(out, "{{current_version}}", percent_encoded(current_version));
    return out;
}

// Build metadata and the original text play no part in the order.
std::strong_ordering Version::operator<=>(const Version& o) const {
    if (auto c = major <=> o.major; c != 0) return c;
    if (auto c = minor <=> o.minor; c != 0) return c;
    if (auto c = patch <=> o.patch; c != 0) return c;
    return compare_pre_release(pre_release, o.pre_release);
}

std::optional<Version> parse_version(std::string_view text) {
    Version v;
    // text keeps the string as given, including any 'v' and build suffix.
    v.text = std::string(text);
    if (text.starts_with('v')) text.remove_prefix(1);
    text = text.substr(0, text.find('+'));
    // The pre-release is everything after the first dash; "1.2.3-" is refused here, and "-1.2.3"
    // leaves no numbers and fails below.
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(text.substr(dash + 1));
        if (v.pre_release.empty()) return std::nullopt;
        text = text.substr(0, dash);
    }
    std::optional<std::uint64_t> parts[3];
    for (auto& part : parts) {
        const auto dot = text.find('.');
        part = number(text.substr(0, dot));
        if (!part) return std::nullopt;
        text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
        if (dot == std::string_view::npos && &part != &parts[2]) return std::nullopt;
    }
    if (!text.empty()) return std::nullopt;
    v.major = *parts[0];
    v.minor = *parts[1];
    v.patch = *parts[2];
    return v;
}

std::expected<std::optional<Release>, std::string> parse_release(std::string_view body,
                                                                 std::string_view platform_key,
                                                                 const Version& current) {
    // Errors from the strict parser, such as a duplicate field, are passed on with a prefix.
    auto parsed = common::json::parse_strict(body);
    if (!parsed) return std::unexpected("the update answer is not valid JSON: " + parsed.error());
    if (!parsed->is_object())
        return std::unexpected(std::string("the update answer is not a JSON object"));
    const nlohmann::json& root = *parsed;
    const auto text = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
        const auto it = o.find(key);
        if (it == o.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    const auto version_text = text(root, "version");
    if (!version_text) return std::unexpected(std::string("the update answer names no version"));
    const auto version = parse_version(*version_text);
    if (!version)
        return std::unexpected("the update answer's version is not a version: " + *version_text);
    // The same or an older version is a success with no release, decided before platforms, url or
    // signature are checked.
    if (*version <= current) return std::optional<Release>();

    const nlohmann::json* build = &root;
    if (const auto platforms = root.find("platforms"); platforms != root.end()) {
        // A "platforms" value that is not an object counts as having no entry for this platform.
        const auto entry =
            platforms->is_object() ? platforms->find(std::string(platform_key)) : platforms->end();
        if (entry == platforms->end() || !entry->is_object())
            return std::unexpected("the update answer has no build for " +
                                   std::string(platform_key));
        build = &*entry;
    }
    Release release;
    release.version = *version;
    // url and signature come from the chosen build; notes and pub_date always come from the root.
    const auto url = text(*build, "url");
    const auto signature = text(*build, "signature");
    if (!url || !signature)
        return std::unexpected(std::string("the update answer lacks url or signature"));
    if (!http_scope::allowed(*url))
        return std::unexpected("the update's address is not http or https: " + *url);
    release.url = *url;
    release.signature = *signature;
    release.notes = text(root, "notes").value_or("");
    release.date = text(root, "pub_date").value_or("");
    release.raw_json = std::string(body);
    return std::optional<Release>(std::move(release));
}

std::expected<std::optional<Version>, std::string> signed_version(
    std::string_view trusted_comment) {
    constexpr std::string_view kField = "version:";
    std::optional<Version> found;
    // Fields are split on tabs only; an empty comment yields no version and no error.
    while (!trusted_comment.empty()) {
        const auto end = trusted_comment.find('\t');
        const auto field = trusted_comment.substr(0, end);
        if (field.starts_with(kField)) {
            // A second version field is refused even when it names the same version.
            if (found) return std::unexpected(std::string("the signed comment names two versions"));
            const auto text = field.substr(kField.size());
            found = parse_version(text);
            if (!found)
                return std::unexpected("the signed comment's version is not a version: " +
                                       std::string(text));
        }
        if (end == std::string_view::npos) break;
        trusted_comment.remove_prefix(end + 1);
    }
    return found;
}

}  // namespace qorb::webview::plugins::updater

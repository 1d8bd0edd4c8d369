/*
 * Parses and orders semantic versions. parse_semver first cuts the build part at the first "+",
 * then the pre-release part at the first "-" of what is left, then requires exactly three numbers
 * in the core. The file-local helpers check identifier syntax and compare identifier lists;
 * SemVer's ordering uses them for the pre-release and build lists. compare_versions combines
 * parsing and ordering: it reports the installed text only when it is strictly older.
 */
#include "app/src/core/semver.hpp"

#include <algorithm>
#include <charconv>

namespace qorb::app {
namespace {

bool all_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
               c == '-';
    });
}

std::optional<std::uint64_t> number(std::string_view s) {
    // A lone "0" passes but "01" fails; a value above the uint64 range makes from_chars report
    // out_of_range, so the result is empty.
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

// Empty fields are kept: "1..2" gives {"1","","2"} and "" gives {""}. The identifier and number
// checks then refuse the empty part.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool pre_release) {
    std::vector<std::string> out;
    for (auto part : split(s, '.')) {
        if (!identifier_chars(part)) return std::nullopt;
        // Build identifiers may keep leading zeros ("+007"), but numeric pre-release ones may not
        // ("-01"). An alphanumeric part such as "0a" passes either way.
        if (pre_release && all_digits(part) && part.size() > 1 && part[0] == '0')
            return std::nullopt;
        out.emplace_back(part);
    }
    return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool an = all_digits(a), bn = all_digits(b);
    if (an && bn) {
        // Numerically: without leading zeros the longer is larger; equal lengths compare as text.
        auto strip = [](const std::string& s) {
            auto first = s.find_first_not_of('0');
            return first == std::string::npos ? std::string_view()
                                              : std::string_view(s).substr(first);
        };
        auto x = strip(a), y = strip(b);
        if (x.size() != y.size()) return x.size() <=> y.size();
        if (auto c = x.compare(y); c != 0) return c <=> 0;
        return a.size() <=> b.size();
    }
    // A purely numeric identifier comes before any identifier that contains a letter or "-".
    if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    return a.size() <=> b.size();
}

}  // namespace

std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
    if (auto c = major <=> other.major; c != 0) return c;
    if (auto c = minor <=> other.minor; c != 0) return c;
    if (auto c = patch <=> other.patch; c != 0) return c;
    // A pre-release orders before the plain release: 1.0.0-alpha < 1.0.0.
    if (pre.empty() != other.pre.empty())
        return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_lists(pre, other.pre); c != 0) return c;
    return compare_lists(build, other.build);
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    auto plus = text.find('+');
    if (plus != std::string_view::npos) {
        auto build = identifiers(text.substr(plus + 1), false);
        if (!build) return std::nullopt;
        v.build = std::move(*build);
        text = text.substr(0, plus);
    }
    auto dash = text.find('-');
    if (dash != std::string_view::npos) {
        auto pre = identifiers(text.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        text = text.substr(0, dash);
    }
    auto core = split(text, '.');
    if (core.size() != 3) return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

std::optional<std::string> compare_versions(std::string_view installed, std::string_view app) {
    // Identical text skips parsing. Otherwise the build list also counts, so an installed
    // "1.0.0+a" is reported against an app version of "1.0.0+b".
    if (installed == app) return std::nullopt;
    auto v = parse_semver(installed), a = parse_semver(app);
    if (!v || !a || !(*v < *a)) return std::nullopt;
    return std::string(installed);
}

}  // namespace qorb::app

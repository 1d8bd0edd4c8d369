#pragma once
// Semantic versions (SemVer 2.0.0 syntax): the service-version check and the bundle updates
// order versions by them.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorb::app {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre;    // dot-separated identifiers after "-"
    std::vector<std::string> build;  // after "+"

    // Numbers numerically; then a pre-release before the plain release; then build metadata
    // (none before some). Identifiers: numeric ones numerically and before alphanumeric ones,
    // those in ASCII order; a shorter list before a longer one that starts with it.
    std::strong_ordering operator<=>(const SemVer& other) const;
    bool operator==(const SemVer& other) const { return (*this <=> other) == 0; }
};

// MAJOR.MINOR.PATCH[-PRE][+BUILD] exactly: no "v", no white space, no leading zeros in numbers.
std::optional<SemVer> parse_semver(std::string_view text);

// What the front-end is told about the service's version `installed` next to the application's
// own: the installed text when it parses and orders before the application's, else nothing
// (equal, newer or unparsable).
std::optional<std::string> compare_versions(std::string_view installed, std::string_view app);

}  // namespace qorb::app

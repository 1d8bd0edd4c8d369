#pragma once
// The persisted bundle state ("state.json" in the bundle directory tree) and the rules that
// tie it to this program: which versions it was written for, and its exact file form.
//
// File form: one object with the six keys below in this order, every key written (an absent
// value as null), pretty-printed with two-space indentation and no newline after the closing
// brace. Reading is lenient about missing keys, null and unknown keys, and also takes an array
// of the six values in order; a repeated key, a value of another type or trailing text makes
// the file unreadable, and an unreadable file counts as an empty state.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace qorb::app::ota {

inline constexpr std::string_view kBinaryVersion = "0.9.2";
inline constexpr std::string_view kRuntimeVersion = "9";

struct OtaState {
    std::optional<std::string> active_bundle_hash;   // "activeBundleHash"
    std::optional<std::string> pending_bundle_hash;  // "pendingBundleHash"
    std::optional<std::string> active_version;       // "activeVersion"
    std::optional<std::string> pending_version;      // "pendingVersion"
    std::optional<std::string> runtime_version;      // "runtimeVersion"
    std::optional<std::string> binary_version;       // "binaryVersion"

    bool operator==(const OtaState&) const = default;
    // For debugging output: OtaState { active_bundle_hash: Some("ab"), pending_bundle_hash: None,
    // ... }
    std::string debug() const;
};

// The pretty file form. Fails only on text that is not UTF-8 (the serialiser's own text).
std::expected<std::string, std::string> serialize_ota_state(const OtaState& state);

std::expected<OtaState, std::string> parse_ota_state(std::string_view text);

// A state written by another application version, or for another front-end runtime, no longer
// describes bundles this program may show. An absent runtime version alone is no reason.
bool needs_version_reset(const OtaState& state);

// Nothing but the two versions of this program.
OtaState fresh_ota_state();

}  // namespace qorb::app::ota

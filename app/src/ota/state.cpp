/*
 * Reads and writes the persisted bundle state and decides whether it still fits this program. Both
 * directions walk the same kFields table of key names and member pointers, so a change there
 * alters the written key order and the parser's key list together. fresh_ota_state and
 * needs_version_reset tie the state to the two built-in version strings.
 */
#include "app/src/ota/state.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "common/debug_text.hpp"
#include "common/json.hpp"

namespace qorb::app::ota {
namespace {

namespace json = common::json;

using Field = std::optional<std::string> OtaState::*;

// The order IS the file form.
constexpr std::array<std::pair<std::string_view, Field>, 6> kFields{{
    {"activeBundleHash", &OtaState::active_bundle_hash},
    {"pendingBundleHash", &OtaState::pending_bundle_hash},
    {"activeVersion", &OtaState::active_version},
    {"pendingVersion", &OtaState::pending_version},
    {"runtimeVersion", &OtaState::runtime_version},
    {"binaryVersion", &OtaState::binary_version},
}};

}  // namespace

std::expected<std::string, std::string> serialize_ota_state(const OtaState& state) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::object();
    for (const auto& [key, field] : kFields) {
        const auto& value = state.*field;
        // An absent value is written as JSON null, so every key appears in the file, in table
        // order.
        doc[std::string(key)] = value ? nlohmann::ordered_json(*value) : nullptr;
    }
    try {
        // dump with indent 2 gives the pretty form; it throws on text that is not valid UTF-8, and
        // that exception is turned into the error.
        return doc.dump(2);
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<OtaState, std::string> parse_ota_state(std::string_view text) {
    auto doc = json::parse_strict(text);
    if (!doc) return std::unexpected(doc.error());
    auto record = json::Record::open(*doc, "OtaState",
                                     {kFields[0].first, kFields[1].first, kFields[2].first,
                                      kFields[3].first, kFields[4].first, kFields[5].first},
                                     kFields.size());
    if (!record) return std::unexpected(record.error());
    OtaState state;
    for (std::size_t i = 0; i < kFields.size(); ++i) {
        const json::Json* value = record->get(i);
        // Missing and null keys leave the field empty; only a present value that is not a string
        // fails the whole parse.
        if (!value || value->is_null()) continue;
        auto text_value = json::read_string(*value);
        if (!text_value) return std::unexpected(text_value.error());
        state.*kFields[i].second = std::move(*text_value);
    }
    return state;
}

std::string OtaState::debug() const {
    using common::debug_optional;
    return fmt::format(
        "OtaState {{ active_bundle_hash: {}, pending_bundle_hash: {}, active_version: {}, "
        "pending_version: {}, runtime_version: {}, binary_version: {} }}",
        debug_optional(active_bundle_hash), debug_optional(pending_bundle_hash),
        debug_optional(active_version), debug_optional(pending_version),
        debug_optional(runtime_version), debug_optional(binary_version));
}

bool needs_version_reset(const OtaState& state) {
    // An absent binary version also differs from kBinaryVersion, so a state without one is reset.
    if (state.binary_version != kBinaryVersion) return true;
    // An absent runtime version passes, while a stored "8" against kRuntimeVersion "9" resets.
    return state.runtime_version && *state.runtime_version != kRuntimeVersion;
}

OtaState fresh_ota_state() {
    OtaState state;
    state.runtime_version = std::string(kRuntimeVersion);
    state.binary_version = std::string(kBinaryVersion);
    return state;
}

}  // namespace qorb::app::ota

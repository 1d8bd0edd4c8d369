#pragma once
// The one strict JSON reader behind every JSON form the system reads (settings file, state
// file, command arguments). nlohmann keeps the last of two equal keys without a word; a
// repeated key is a fault in every form we read, so the reader refuses it while parsing.
//
// Record helpers read a record either from an object (by key) or from an array (by field
// position) and report failures with the texts the rest of the system shows to users:
//   "missing field `mtu`", "duplicate field `dns`",
//   "invalid length 8, expected struct VpnConfig with 9 elements",
//   "invalid type: string \"x\", expected struct VpnConfig", "invalid value: integer `70000`,
//   expected u16".
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorb::common::json {

using Json = nlohmann::json;

// What the parser does with a key given twice in one object.
enum class RepeatedKeys {
    Refuse,  // the document is refused: "duplicate field `k`"
    // The key's value becomes a discarded marker that Record reports as "duplicate field `k`"
    // only when the record knows the key: a file's unknown keys are skipped, however often
    // they appear, while its own fields may be given once.
    LeaveToRecord,
};

// Parses one JSON document; refuses anything but white space after the value.
std::expected<Json, std::string> parse_strict(std::string_view text,
                                              RepeatedKeys repeated = RepeatedKeys::Refuse);

// How a value is named in a type error: "integer `5`", "string \"a\"", "null", "map", ...
std::string unexpected(const Json& value);

// "invalid type: {unexpected}, expected {expected}".
std::string invalid_type(const Json& value, std::string_view expected);

// A record opened from an object or from an array in field order.
class Record {
  public:
    // `fields` are the field names in declaration order. An array needs at least
    // `min_elements` and at most fields.size() elements; an object may hold any keys (unknown
    // ones are ignored; a known one marked as repeated is "duplicate field `k`"). Any other
    // JSON type is "invalid type: ..., expected struct {name}".
    static std::expected<Record, std::string> open(const Json& value, std::string_view name,
                                                   std::initializer_list<std::string_view> fields,
                                                   std::size_t min_elements);

    // The field's value, or nullptr when it is absent.
    const Json* get(std::size_t index) const { return values_[index]; }
    // The field's value, or "missing field `name`".
    std::expected<const Json*, std::string> require(std::size_t index) const;

  private:
    std::vector<std::string_view> names_;
    std::vector<const Json*> values_;
};

std::expected<std::string, std::string> read_string(const Json& value);
std::expected<bool, std::string> read_bool(const Json& value);
std::expected<std::uint16_t, std::string> read_u16(const Json& value);
std::expected<std::uint32_t, std::string> read_u32(const Json& value);
std::expected<std::uint64_t, std::string> read_u64(const Json& value);
std::expected<std::vector<std::string>, std::string> read_string_list(const Json& value);

// A field of a written record that may be absent: its value, or null.
template <class T>
nlohmann::ordered_json value_or_null(const std::optional<T>& value) {
    return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}

}  // namespace qorb::common::json

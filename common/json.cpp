/*
 * Strict JSON reading on top of nlohmann. parse_strict drives a SAX builder that assembles the
 * same tree as the library's own parser while watching for repeated keys. Record and the read_*
 * functions then turn parsed values into typed fields. Every failure is returned as user-facing
 * text, with unexpected and invalid_type building the type errors. Records hold pointers into the
 * parsed Json, so the document must outlive any Record opened from it.
 */
#include "common/json.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <list>

#include "common/debug_text.hpp"

namespace qorb::common::json {
namespace {

// Builds the document like nlohmann's own DOM parser, but stops at a repeated key.
class StrictBuilder final : public nlohmann::json_sax<Json> {
  public:
    // The builder fills `root` in place. `repeated` decides whether key() refuses a repeated key
    // or marks it discarded.
    StrictBuilder(Json& root, RepeatedKeys repeated) : root_(root), repeated_(repeated) {}

    bool null() override { return put(Json(nullptr)); }
    bool boolean(bool v) override { return put(Json(v)); }
    bool number_integer(number_integer_t v) override { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) override { return put(Json(v)); }
    bool string(string_t& v) override { return put(Json(std::move(v))); }
    bool binary(binary_t& v) override { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) override { return open(Json::object()); }
    bool key(string_t& k) override {
        // The innermost open container is the object receiving this key, since the SAX parser
        // calls key() only inside an object.
        Json& object = *stack_.back();
        if (object.contains(k)) {
            // Under LeaveToRecord, a key given three times takes this branch on its second and
            // third occurrence alike.
            if (repeated_ == RepeatedKeys::Refuse) {
                error_ = fmt::format("duplicate field `{}`", k);
                return false;
            }
            // The value is still parsed (it must be JSON), but kept aside: the key holds the
            // marker for good.
            object[k] = Json(Json::value_t::discarded);
            repeated_value_ = true;
        }
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        // Popping is all that closing needs, because the container was already placed in its
        // parent when it was opened.
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }

    bool parse_error(std::size_t, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        std::string_view what = ex.what();
        // Drop nlohmann's "[json.exception.parse_error.101] " tag: it means nothing to a user.
        if (auto close = what.find("] "); what.starts_with("[json.") && close != what.npos)
            what.remove_prefix(close + 2);
        error_ = std::string(what);
        return false;
    }

    const std::string& error() const { return error_; }

  private:
    // Puts a value where the parse currently is: as the root when nothing is open, appended to an
    // open array, or under the pending key of an open object. It returns the value's address for
    // open(). Only the innermost open container receives values, so an array grows only after any
    // child container has been closed and popped, and the pointers on the stack stay valid.
    Json* place(Json value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // The flag is consumed by exactly one value, the one following the repeated key, whether
        // that value is a scalar or a container.
        if (repeated_value_) {
            repeated_value_ = false;
            set_aside_.push_back(std::move(value));
            return &set_aside_.back();
        }
        Json& slot = parent[pending_key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(Json value) {
        place(std::move(value));
        return true;
    }
    bool open(Json container) {
        stack_.push_back(place(std::move(container)));
        return true;
    }

    Json& root_;
    RepeatedKeys repeated_;
    std::vector<Json*> stack_;
    std::string pending_key_;
    bool repeated_value_ = false;  // the value about to be placed belongs to a repeated key
    std::list<Json> set_aside_;    // such values (a list: places must stay put while filled)
    std::string error_;
};

std::string float_text(double v) {
    // Whole numbers below 1e16 get a forced fraction digit, so 3.0 prints "3.0" rather than "3".
    // Other values, such as 2.5 or 1e20, take fmt's default form.
    if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < 1e16)
        return fmt::format("{:.1f}", v);
    return fmt::format("{}", v);
}

template <class T>
std::expected<T, std::string> read_unsigned(const Json& value, std::string_view type) {
    // Non-negative integers are stored as unsigned. For example, 5000000000 read as u32 exceeds
    // 4294967295 and becomes an "invalid value" error.
    if (value.is_number_unsigned()) {
        auto v = value.get<std::uint64_t>();
        if (v > std::numeric_limits<T>::max())
            return std::unexpected(
                fmt::format("invalid value: integer `{}`, expected {}", v, type));
        return static_cast<T>(v);
    }
    if (value.is_number_integer()) {
        // Signed storage: negative numbers, and "-0", which is a fine zero.
        auto v = value.get<std::int64_t>();
        if (v == 0) return T{0};
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", v, type));
    }
    // Floats are type errors even when whole: 1.0 read as u16 gives "invalid type: floating point
    // `1.0`, expected u16".
    return std::unexpected(invalid_type(value, type));
}

}  // namespace

std::expected<Json, std::string> parse_strict(std::string_view text, RepeatedKeys repeated) {
    // The JSON library skips a leading byte-order mark; our files never carry one, and a
    // reader that accepts it would load what other readers of the same file refuse.
    if (text.starts_with("\xEF\xBB\xBF"))
        return std::unexpected(std::string("expected value at line 1 column 1"));
    Json root;
    StrictBuilder builder(root, repeated);
    // Strict mode makes any trailing non-white-space text an error. On every refusal the builder's
    // message is returned, whether it came from parse_error or from a repeated key.
    if (!Json::sax_parse(text, &builder, nlohmann::detail::input_format_t::json, true))
        return std::unexpected(builder.error());
    return root;
}

std::string unexpected(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.get<bool>());
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case Json::value_t::number_integer:
            return fmt::format("integer `{}`", value.get<std::int64_t>());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", float_text(value.get<double>()));
        case Json::value_t::string:
            return "string " + debug_quoted(value.get_ref<const std::string&>());
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        // Any remaining kind is named "byte array".
        default:
            return "byte array";
    }
}

std::string invalid_type(const Json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", unexpected(value), expected);
}

std::expected<Record, std::string> Record::open(const Json& value, std::string_view name,
                                                std::initializer_list<std::string_view> fields,
                                                std::size_t min_elements) {
    Record record;
    record.names_.assign(fields.begin(), fields.end());
    // Every field starts absent. Only keys found in an object, or positions present in an array,
    // get a pointer.
    record.values_.assign(fields.size(), nullptr);
    if (value.is_object()) {
        for (std::size_t i = 0; i < record.names_.size(); ++i) {
            auto it = value.find(std::string(record.names_[i]));
            // Keys not in `fields` are never looked up, so unknown keys pass whether or not they
            // are repeated.
            if (it == value.end()) continue;
            if (it->is_discarded())
                return std::unexpected(fmt::format("duplicate field `{}`", record.names_[i]));
            record.values_[i] = &*it;
        }
        return record;
    }
    if (value.is_array()) {
        // Missing trailing positions stay absent. With three fields and min_elements 2, a
        // two-element array leaves the third field null, while a one- or four-element array is
        // refused.
        if (value.size() < min_elements || value.size() > fields.size()) {
            auto n = fields.size();
            return std::unexpected(
                fmt::format("invalid length {}, expected struct {} with {} element{}", value.size(),
                            name, n, n == 1 ? "" : "s"));
        }
        for (std::size_t i = 0; i < value.size(); ++i) record.values_[i] = &value[i];
        return record;
    }
    return std::unexpected(invalid_type(value, fmt::format("struct {}", name)));
}

std::expected<const Json*, std::string> Record::require(std::size_t index) const {
    // `index` is a position in the `fields` list given to open and must lie within it.
    if (!values_[index]) return std::unexpected(fmt::format("missing field `{}`", names_[index]));
    return values_[index];
}

std::expected<std::string, std::string> read_string(const Json& value) {
    if (!value.is_string()) return std::unexpected(invalid_type(value, "a string"));
    return value.get<std::string>();
}

std::expected<bool, std::string> read_bool(const Json& value) {
    if (!value.is_boolean()) return std::unexpected(invalid_type(value, "a boolean"));
    return value.get<bool>();
}

std::expected<std::uint16_t, std::string> read_u16(const Json& value) {
    return read_unsigned<std::uint16_t>(value, "u16");
}
std::expected<std::uint32_t, std::string> read_u32(const Json& value) {
    return read_unsigned<std::uint32_t>(value, "u32");
}
std::expected<std::uint64_t, std::string> read_u64(const Json& value) {
    return read_unsigned<std::uint64_t>(value, "u64");
}

std::expected<std::vector<std::string>, std::string> read_string_list(const Json& value) {
    if (!value.is_array()) return std::unexpected(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    // Stops at the first non-string element and returns its type error, which carries no position.
    out.reserve(value.size());
    for (const auto& element : value) {
        auto s = read_string(element);
        if (!s) return std::unexpected(s.error());
        out.push_back(std::move(*s));
    }
    return out;
}

}  // namespace qorb::common::json

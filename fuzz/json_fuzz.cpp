// The settings file, the state file and command arguments all go through the one strict
// reader: whatever the text, it answers a document or an error text, in both modes of repeated
// keys, and the record readers then take any value they are given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json.hpp"

namespace {

namespace json = qorb::common::json;

void read_fields(const json::Json& value) {
    auto record = json::Record::open(value, "Fuzz", {"a", "b", "c"}, 1);
    if (!record) return;
    for (std::size_t i = 0; i < 3; ++i) {
        auto field = record->require(i);
        if (!field) continue;
        const json::Json& v = **field;
        (void)json::read_string(v);
        (void)json::read_bool(v);
        (void)json::read_u16(v);
        (void)json::read_u32(v);
        (void)json::read_u64(v);
        (void)json::read_string_list(v);
        (void)json::unexpected(v);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    for (auto repeated : {json::RepeatedKeys::Refuse, json::RepeatedKeys::LeaveToRecord}) {
        auto doc = json::parse_strict(text, repeated);
        if (!doc) continue;
        read_fields(*doc);
        if (doc->is_object() || doc->is_array())
            for (const auto& element : *doc) read_fields(element);
    }
    return 0;
}

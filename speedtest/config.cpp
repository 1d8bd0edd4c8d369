/*
 * Reads the speed-test configuration with the shared JSON reader: each record is opened by its
 * field names, its fields are fetched by position and converted, and the first failure is returned
 * as text. Errors come in a fixed order: missing top-level keys, then the providers value, then
 * each provider in turn, then the six numbers.
 */
#include "speedtest/config.hpp"

#include "common/json.hpp"

namespace qorb::speedtest {

namespace json = common::json;

namespace {

std::expected<Provider, std::string> read_provider(const json::Json& value) {
    auto record = json::Record::open(value, "Provider",
                                     {"name", "ping_url", "download_url", "upload_url"}, 4);
    if (!record) return std::unexpected(record.error());
    Provider provider;
    std::string* texts[] = {&provider.name, &provider.ping_url, &provider.download_url};
    for (std::size_t i = 0; i < 3; ++i) {
        auto field = record->require(i);
        if (!field) return std::unexpected(field.error());
        auto text = json::read_string(**field);
        if (!text) return std::unexpected(text.error());
        *texts[i] = std::move(*text);
    }
    // upload_url may be absent or null, and both leave it unset; any other value must read as a
    // string or the provider fails.
    if (const json::Json* upload = record->get(3); upload && !upload->is_null()) {
        auto text = json::read_string(*upload);
        if (!text) return std::unexpected(text.error());
        provider.upload_url = std::move(*text);
    }
    return provider;
}

}  // namespace

std::expected<SpeedtestConfig, std::string> parse_config(std::string_view text) {
    auto document = json::parse_strict(text);
    if (!document) return std::unexpected(document.error());
    auto record =
        json::Record::open(*document, "SpeedtestConfig",
                           {"providers", "ping_count", "connect_timeout_ms", "test_duration_secs",
                            "warmup_secs", "stream_count", "progress_interval_ms"},
                           7);
    if (!record) return std::unexpected(record.error());

    SpeedtestConfig config;
    auto providers = record->require(0);
    if (!providers) return std::unexpected(providers.error());
    std::uint32_t* numbers[] = {&config.ping_count,         &config.connect_timeout_ms,
                                &config.test_duration_secs, &config.warmup_secs,
                                &config.stream_count,       &config.progress_interval_ms};
    // Missing keys are reported first, in field order, before any value is judged.
    for (std::size_t i = 1; i <= 6; ++i)
        if (auto field = record->require(i); !field) return std::unexpected(field.error());

    // For example, a missing ping_count is reported even when providers is not an array, because
    // this check only comes after the key loop.
    if (!(*providers)->is_array())
        return std::unexpected(json::invalid_type(**providers, "a sequence"));
    for (const auto& element : **providers) {
        auto provider = read_provider(element);
        if (!provider) return std::unexpected(provider.error());
        config.providers.push_back(std::move(*provider));
    }
    for (std::size_t i = 1; i <= 6; ++i) {
        // The earlier loop proved every key present, so the result of require is dereferenced
        // without a check; read_u32 supplies the error for any value it cannot read.
        auto number = json::read_u32(**record->require(i));
        if (!number) return std::unexpected(number.error());
        *numbers[i - 1] = *number;
    }
    return config;
}

}  // namespace qorb::speedtest

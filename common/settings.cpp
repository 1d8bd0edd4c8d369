/*
 * Reads the settings file into AppConfig, treating every failure as crash reporting on. It writes
 * the file by replacing it whole with one key, under a process-wide lock.
 */
#include "common/settings.hpp"

#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace qorb::common {

std::expected<AppConfig, std::string> parse_app_config(std::string_view text) {
    auto doc = json::parse_strict(text, json::RepeatedKeys::LeaveToRecord);
    if (!doc) return std::unexpected(doc.error());
    // The record is built from the JSON with the single known key. Index 0 of get below is
    // SETTINGS_KEY.
    auto record = json::Record::open(*doc, "AppConfig", {SETTINGS_KEY}, 1);
    if (!record) return std::unexpected(record.error());
    AppConfig config;
    // A missing or null value leaves crash_reporting unset rather than false.
    if (const auto* v = record->get(0); v && !v->is_null()) {
        auto flag = json::read_bool(*v);
        if (!flag) return std::unexpected(flag.error());
        config.crash_reporting = *flag;
    }
    return config;
}

bool crash_reporting_enabled(const Paths& paths) {
    return read_crash_reporting_setting(paths.settings_path());
}

bool read_crash_reporting_setting(const std::string& path) {
    auto text = read_file(path);
    // An unreadable file or text that is not valid UTF-8 counts as on without any warning. Only a
    // parse failure is logged.
    if (!text || !valid_utf8(*text)) return true;
    auto config = parse_app_config(*text);
    if (!config) {
        log::warn(CONFIG_LOG_TARGET, "Failed to parse config file {}: {}", path, config.error());
        return true;
    }
    return config->crash_reporting.value_or(true);
}

std::string settings_file_text(bool crash_reporting) {
    nlohmann::ordered_json j;
    j[std::string(SETTINGS_KEY)] = crash_reporting;
    // For true, dump(2) yields "{", then `  "crash_reporting": true`, then "}", with no final
    // newline.
    return j.dump(2);
}

std::expected<void, std::error_code> write_crash_reporting(bool enabled, const Paths& paths) {
    return write_crash_reporting_setting(paths.settings_path(), enabled);
}

std::expected<void, std::error_code> write_crash_reporting_setting(const std::string& path,
                                                                   bool enabled) {
    // For a bare file name the parent is "", which ensure_dir accepts as the current directory.
    if (auto dir = ensure_dir(std::filesystem::path(path).parent_path().string()); !dir)
        return std::unexpected(dir.error());
    // Writers share the temporary name beside the file: one at a time.
    static std::mutex writing;
    std::lock_guard lock(writing);
    if (auto written = write_file_atomically(path, settings_file_text(enabled), 0644); !written)
        return std::unexpected(written.error().error);
    return {};
}

}  // namespace qorb::common

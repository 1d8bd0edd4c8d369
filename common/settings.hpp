#pragma once
// The shared settings file: a JSON object of which only "crash_reporting" is read. Both
// programs read it; only the service writes it, replacing the whole file with that one key.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "common/paths.hpp"

namespace qorb::common {

inline constexpr std::string_view SETTINGS_KEY = "crash_reporting";
inline constexpr std::string_view CONFIG_LOG_TARGET = "qorb_common::config";

struct AppConfig {
    std::optional<bool> crash_reporting;  // absent or null: not set, which counts as on

    bool operator==(const AppConfig&) const = default;
};

// An object (other keys ignored, however often they appear) or an array holding the one
// value; "crash_reporting" given twice, another JSON type or trailing text is an error.
std::expected<AppConfig, std::string> parse_app_config(std::string_view text);

// The setting, read afresh from the file on every call. Anything wrong counts as on; a file
// that is present but does not parse is also reported as a warning under CONFIG_LOG_TARGET
// (silent until a log sink is installed).
bool crash_reporting_enabled(const Paths& paths = {});
// The same, for a settings file at any path.
bool read_crash_reporting_setting(const std::string& settings_file);

// The file's exact bytes for a setting: three lines, no final newline.
std::string settings_file_text(bool crash_reporting);

// Creates the file's directory and replaces the file as a whole with the settings, mode 0644
// (write_file_atomically): a reader, or a restart after the writer was killed, finds the old
// setting or the new one, never an empty or partial file that would count as on. Writers in
// this process take turns.
std::expected<void, std::error_code> write_crash_reporting(bool enabled, const Paths& paths = {});
// The same, for a settings file at any path.
std::expected<void, std::error_code> write_crash_reporting_setting(const std::string& settings_file,
                                                                   bool enabled);

}  // namespace qorb::common

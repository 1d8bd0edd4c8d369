#include "common/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/files.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace qorb::common {
namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

}  // namespace

std::expected<AppConfig, std::string> parse_app_config(std::string_view text) {
    auto doc = json::parse_strict(text, json::RepeatedKeys::LeaveToRecord);
    if (!doc) return std::unexpected(doc.error());
    auto record = json::Record::open(*doc, "AppConfig", {SETTINGS_KEY}, 1);
    if (!record) return std::unexpected(record.error());
    AppConfig config;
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
    return j.dump(2);
}

std::expected<void, std::error_code> write_crash_reporting(bool enabled, const Paths& paths) {
    return write_crash_reporting_setting(paths.settings_path(), enabled);
}

std::expected<void, std::error_code> write_crash_reporting_setting(const std::string& path,
                                                                   bool enabled) {
    if (auto dir = ensure_dir(std::filesystem::path(path).parent_path().string()); !dir)
        return std::unexpected(dir.error());
    const auto text = settings_file_text(enabled);
    // In place: the file keeps its identity (inode, owner) across writes.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(last_error());
    if (auto written = write_all(fd, text); !written) {
        ::close(fd);
        return std::unexpected(written.error());
    }
    if (::fchmod(fd, 0644) != 0) {
        auto ec = last_error();
        ::close(fd);
        return std::unexpected(ec);
    }
    if (::close(fd) != 0) return std::unexpected(last_error());
    return {};
}

}  // namespace qorb::common

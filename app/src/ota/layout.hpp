#pragma once
// Where the bundles live, all under the application data directory:
//
//   <data>/ota/state.json                      the persisted state
//   <data>/ota/state.json.tmp                  written, flushed, then renamed over state.json
//   <data>/ota/bundles/<hash>/...              one directory per bundle, files at their paths
//   <data>/ota/bundles/.downloading-<hash>/    a bundle being assembled
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qorb::app::ota {

inline constexpr std::string_view kDownloadPrefix = ".downloading-";

class Layout {
  public:
    explicit Layout(std::filesystem::path app_data_dir)
        : ota_dir_(std::move(app_data_dir) / "ota") {}

    const std::filesystem::path& ota_dir() const { return ota_dir_; }
    std::filesystem::path state_path() const { return ota_dir_ / "state.json"; }
    std::filesystem::path bundles_dir() const { return ota_dir_ / "bundles"; }

    // "Invalid bundle hash: {}" unless the hash is one or more ASCII hexadecimal digits. The
    // directory keeps the hash's letter case. An empty hash would name the bundles directory
    // itself, whose removal takes every bundle with it.
    std::expected<std::filesystem::path, std::string> bundle_dir(std::string_view hash) const;
    // Only for hashes bundle_dir accepted.
    std::filesystem::path download_dir(std::string_view hash) const;

  private:
    std::filesystem::path ota_dir_;
};

}  // namespace qorb::app::ota

#pragma once
// The seven bundle commands of the page. Each takes the manager when it runs and fails with
// "OTA manager not initialized" before it exists; none creates it.
//
//   ota_check_update {jsVersion}  check, then the status      ota_activate_pending   null
//   ota_get_status                the status                  ota_reset              null
//   ota_download_update           null                        ota_hot_reload         null
//   ota_download_and_reload       download, then activate and reload; null
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/src/core/command.hpp"
#include "app/src/ota/manager.hpp"

namespace qorb::app::ota {

using ManagerSource = std::function<std::shared_ptr<OtaManager>()>;

std::vector<std::pair<std::string, TaskCommand>> ota_commands(
    ManagerSource manager = get_ota_manager);

}  // namespace qorb::app::ota

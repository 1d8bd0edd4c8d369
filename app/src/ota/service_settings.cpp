// The update service this build talks to: the CMake cache variables QORB_OTA_BASE_URL and
// QORB_OTA_PUBLIC_KEY (app/src/ota/CMakeLists.txt documents them).
#include <mutex>
#include <optional>

#include "app/src/ota/manager.hpp"

namespace qorb::app::ota {
namespace {

std::mutex chosen_mutex;
std::optional<UpdateService> chosen;

}  // namespace

UpdateService built_in_update_service() {
    return {QORB_OTA_BASE_URL, QORB_OTA_PUBLIC_KEY};
}

void use_update_service(UpdateService service) {
    std::lock_guard lock(chosen_mutex);
    chosen = std::move(service);
}

UpdateService update_service() {
    std::lock_guard lock(chosen_mutex);
    return chosen ? *chosen : built_in_update_service();
}

}  // namespace qorb::app::ota

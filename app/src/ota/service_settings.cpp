// The update service this build talks to: the CMake cache variables QORB_OTA_BASE_URL and
// QORB_OTA_PUBLIC_KEY (app/src/ota/CMakeLists.txt documents them).
#include "app/src/ota/manager.hpp"

namespace qorb::app::ota {

UpdateService built_in_update_service() {
    return {QORB_OTA_BASE_URL, QORB_OTA_PUBLIC_KEY};
}

}  // namespace qorb::app::ota

#pragma once
// JSON rendering of the service's answers, for scripts and tests that drive the service
// through qorbctl. Field names follow the service's snake_case record fields.
#include <nlohmann/json.hpp>

#include "transport/messages.hpp"

namespace qorb::tools {

// {"ok": true, "data": {...}} or {"ok": false, "error": "text"}; data is null without data.
nlohmann::ordered_json response_json(const transport::Response& response);

}  // namespace qorb::tools

#pragma once
// The update service's addresses and the texts its answers are reported with.
#include <expected>
#include <string>
#include <string_view>

#include "platform/http/client.hpp"

namespace qorb::app::ota {

// "{base}/updates/net.qorb.app/{framework}-ota/check", or the reason the base is no absolute
// http(s) address.
std::expected<std::string, std::string> check_url(std::string_view base_url);

// "?k=v&k=v" in the given order, keys and values encoded as an HTML form submits them.
std::string form_encode(const http::Fields& fields);

// "{assets_url}/{hash}" followed by "." and the extension of the file's path when it has one;
// the path itself never becomes part of the address.
std::string asset_url(std::string_view assets_url, std::string_view path, std::string_view hash);

// "404 Not Found": the code and its standard reason phrase.
std::string status_text(const http::Head& head);

}  // namespace qorb::app::ota

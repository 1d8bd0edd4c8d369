#pragma once
// The media type a served file is labelled with, chosen from its extension. The table is our
// own: the system's mime.types gives other answers for several of the types a page needs.
#include <string_view>

namespace qorb::webview {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// The extension of a URL path or file name: the text after the last dot of the last
// component; a leading dot (".htaccess") does not start an extension. Empty when none.
std::string_view path_extension(std::string_view path);

// The media type for a path's extension, compared without regard to letter case;
// "application/octet-stream" when there is no extension or it is not in the table.
std::string_view media_type_for_path(std::string_view path);

}  // namespace qorb::webview

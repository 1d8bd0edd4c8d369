#pragma once
// RgbaImage to GdkPixbuf, for the window icon and the tray.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/webview/image.hpp"

namespace qorb::webview {

// A new reference (caller unrefs); null for an empty or inconsistent image.
GdkPixbuf* pixbuf_from_rgba(const RgbaImage& image);

}  // namespace qorb::webview

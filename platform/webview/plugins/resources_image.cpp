// The resources and image services.
//
// Page contract:
//   plugin:resources|close {rid} -> null; releases what the id names (an image, a menu, a
//       tray, an open file, a request, an update); rejects "resource id RID is invalid" for an
//       id that names nothing.
//   plugin:image|new {rgba: number[], width, height} -> rid; `rgba` holds width * height * 4
//       bytes, rows top to bottom; another length rejects "invalid image: expected N bytes"
//   plugin:image|from_bytes {bytes: number[]} -> rid of the decoded PNG; rejects with the
//       decoder's text
//   plugin:image|from_path {path} -> rid of the PNG file, which must lie in the file-system
//       service's scope (reached the same way, see fs_scope.hpp); "forbidden path: PATH" else
//   plugin:image|rgba {rid} -> number[]
//   plugin:image|size {rid} -> {width, height}
#include <fcntl.h>
#include <fmt/format.h>

#include "common/files.hpp"
#include "platform/webview/plugins/fs_scope.hpp"
#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {
void install_resources(Host& host) {
    auto h = host.shared_from_this();
    host.add("resources", "close", [h](const Call& c) -> Outcome {
        const Rid rid = c.arg<Rid>("rid");
        if (!h->resources().close(rid)) return std::unexpected(Resources::invalid(rid));
        return nullptr;
    });
}

void install_image(Host& host) {
    constexpr std::string_view kService = "image";
    auto h = host.shared_from_this();
    auto scope = std::make_shared<FsScope>(page_fs_scope(h->options().temp_dir));
    const auto decoded = [h](std::span<const std::uint8_t> png) -> Outcome {
        auto image = decode_png(png);
        if (!image) return std::unexpected("invalid image: " + image.error());
        return h->resources().add(std::make_shared<RgbaImage>(std::move(*image)));
    };
    const auto image_of = [h](const Call& c) {
        auto image = h->resources().get<RgbaImage>(c.arg<Rid>("rid"));
        if (!image) throw Refusal(image.error());
        return *image;
    };
    host.add(kService, "new", [h](const Call& c) -> Outcome {
        auto image = std::make_shared<RgbaImage>();
        image->width = c.arg<std::uint32_t>("width");
        image->height = c.arg<std::uint32_t>("height");
        const std::string rgba = bytes_arg(c, "rgba");
        image->pixels.assign(rgba.begin(), rgba.end());
        const std::uint64_t expected = std::uint64_t{image->width} * image->height * 4;
        if (image->pixels.size() != expected)
            return std::unexpected(fmt::format("invalid image: expected {} bytes", expected));
        return h->resources().add(image);
    });
    host.add(kService, "from_bytes", [decoded](const Call& c) {
        const std::string png = bytes_arg(c, "bytes");
        return decoded({reinterpret_cast<const std::uint8_t*>(png.data()), png.size()});
    });
    host.add_blocking(
        kService, "from_path", runtime::BlockingKind::files,
        [scope, decoded](const Call& c) -> Outcome {
            auto file = scope->resolve(c.arg<std::string>("path"));
            if (!file) return std::unexpected(file.error());
            auto opened = open_scoped(*file, O_RDONLY, 0);
            auto text =
                opened
                    ? common::read_all((*opened)->fd)
                    : std::expected<std::string, std::error_code>(std::unexpected(opened.error()));
            if (!text) return std::unexpected("failed to read " + file->path().string());
            return decoded({reinterpret_cast<const std::uint8_t*>(text->data()), text->size()});
        });
    host.add(kService, "rgba",
             [image_of](const Call& c) -> Outcome { return nlohmann::json(image_of(c)->pixels); });
    host.add(kService, "size", [image_of](const Call& c) -> Outcome {
        auto image = image_of(c);
        return nlohmann::json{{"width", image->width}, {"height", image->height}};
    });
}

}  // namespace qorb::webview::plugins

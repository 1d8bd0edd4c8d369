/*
 * Implements the page's path service: lexical path helpers built on std::filesystem::path, a
 * lookup from BaseDirectory numbers to the user's directories, and install_path, which registers
 * each helper as a command on the Host. Each command reads its arguments from the Call, runs the
 * matching helper and wraps the string or refusal text as the Outcome. dirname, extname and
 * basename report failure through std::expected, which a shared lambda turns into a rejection.
 * Directory lookups read the XDG environment variables on every call.
 */
#include "platform/webview/plugins/path.hpp"

#include <unistd.h>

#include <cstdlib>

#include "platform/webview/plugins/host.hpp"
#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins::path {
namespace {

// Only an absolute value counts: an unset, empty or relative variable falls back, so
// XDG_CONFIG_HOME="cfg" yields home/.config.
std::filesystem::path xdg(const char* variable, const std::filesystem::path& fallback) {
    const char* value = std::getenv(variable);
    if (value && *value == '/') return value;
    return fallback;
}

}  // namespace

std::string normalize(const std::string& text) {
    if (text.empty()) return ".";
    // lexically_normal folds "a/./b/../c//" to "a/c/"; the loop below then drops the trailing
    // separator, giving "a/c".
    std::string out = std::filesystem::path(text).lexically_normal().string();
    // "a/b/" keeps no trailing separator, except the root itself.
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out.empty() ? "." : out;
}

std::string join(const std::vector<std::string>& parts) {
    std::filesystem::path joined;
    for (const auto& part : parts) joined /= part;  // an absolute part restarts, as documented
    // Normalising also strips the separator an empty part leaves, so {"a", ""} gives "a"; an empty
    // list gives ".".
    return normalize(joined.string());
}

std::expected<std::string, std::string> dirname(const std::string& text) {
    // Normalised first, so "a/b/" and "a/./b" both answer "a" and "/a" answers "/", while "a", "."
    // and ".." have no parent path and are refused.
    const std::filesystem::path p = normalize(text);
    if (p == "/" || !p.has_parent_path() || p.parent_path().empty())
        return std::unexpected(std::string("path has no parent"));
    return p.parent_path().string();
}

std::expected<std::string, std::string> extname(const std::string& text) {
    // Unlike dirname and basename, the text is not normalised. extension() gives ".gz" for
    // "a.tar.gz", answered as "gz"; a dot file such as ".bashrc" has none, and "a." gives ".",
    // which the size check refuses.
    const std::filesystem::path p(text);
    const std::string ext = p.filename().extension().string();
    if (ext.size() < 2) return std::unexpected(std::string("path has no extension"));
    return ext.substr(1);
}

std::expected<std::string, std::string> basename(const std::string& text,
                                                 const std::optional<std::string>& ext) {
    const std::filesystem::path p = normalize(text);
    std::string name = p.filename().string();
    if (name.empty() || name == ".." || name == "/" || name == ".")
        return std::unexpected(std::string("path has no file name"));
    // The name must stay non-empty: with ext ".txt", "file.txt" becomes "file" but ".txt" is kept
    // whole.
    if (ext && !ext->empty() && name.size() > ext->size() && name.ends_with(*ext))
        name.resize(name.size() - ext->size());
    return name;
}

std::optional<std::filesystem::path> directory(BaseDirectory which, const PluginOptions& o) {
    // The three XDG bases are computed on each call, before the switch, even for directories that
    // do not use them.
    const std::filesystem::path& home = o.home;
    const auto data = xdg("XDG_DATA_HOME", home / ".local/share");
    const auto config = xdg("XDG_CONFIG_HOME", home / ".config");
    const auto cache = xdg("XDG_CACHE_HOME", home / ".cache");
    switch (which) {
        case BaseDirectory::Home:
            return home;
        case BaseDirectory::Temp:
            return o.temp_dir;
        case BaseDirectory::Data:
        case BaseDirectory::LocalData:
            return data;
        case BaseDirectory::Config:
            return config;
        case BaseDirectory::Cache:
            return cache;
        case BaseDirectory::AppData:
        case BaseDirectory::AppLocalData:
            return o.data_dir;
        case BaseDirectory::AppConfig:
            return config / o.identifier;
        case BaseDirectory::AppCache:
            return cache / o.identifier;
        case BaseDirectory::AppLog:
            return data / o.identifier / "logs";
        case BaseDirectory::Resource:
        case BaseDirectory::Executable:
            // An executable path given without a directory has an empty parent, which
            // resolve_directory refuses.
            return o.executable.parent_path();
        case BaseDirectory::Desktop:
            return home / "Desktop";
        case BaseDirectory::Document:
            return home / "Documents";
        case BaseDirectory::Download:
            return home / "Downloads";
        case BaseDirectory::Audio:
            return home / "Music";
        case BaseDirectory::Picture:
            return home / "Pictures";
        case BaseDirectory::Video:
            return home / "Videos";
        case BaseDirectory::Public:
            return home / "Public";
        case BaseDirectory::Template:
            return home / "Templates";
        case BaseDirectory::Font:
            return data / "fonts";
        // Runtime has no home-based fallback: without an absolute XDG_RUNTIME_DIR the desktop is
        // treated as lacking it.
        case BaseDirectory::Runtime: {
            const char* value = std::getenv("XDG_RUNTIME_DIR");
            if (value && *value == '/') return std::filesystem::path(value);
            return std::nullopt;
        }
    }
    // Reached only for a value outside the enumeration.
    return std::nullopt;
}

}  // namespace qorb::webview::plugins::path

namespace qorb::webview::plugins {

void install_path(Host& host) {
    using namespace path;
    constexpr std::string_view kService = "path";
    // Shared by the helpers that return std::expected: a refusal text becomes the rejection, a
    // value becomes a JSON string.
    auto answer = [](std::expected<std::string, std::string> r) -> Outcome {
        if (!r) return std::unexpected(r.error());
        return nlohmann::json(*r);
    };
    host.add(kService, "resolve_directory",
             [h = host.shared_from_this()](const Call& c) -> Outcome {
                 const int number = c.arg<int>("directory");
                 const auto sub = c.arg<std::optional<std::string>>("path");
                 // The range is checked before the cast: Audio is 1 and Template, 23, is the
                 // highest value, so 0 or 24 never reach directory().
                 if (number < 1 || number > static_cast<int>(BaseDirectory::Template))
                     return std::unexpected(std::string("unknown path"));
                 auto dir = directory(static_cast<BaseDirectory>(number), h->options());
                 // An empty path, such as an unset temp_dir, counts as missing too.
                 if (!dir || dir->empty()) return std::unexpected(std::string("unknown path"));
                 if (!sub || sub->empty()) return nlohmann::json(dir->string());
                 // An absolute sub path would replace the directory under operator/, so it is
                 // refused rather than joined.
                 if (std::filesystem::path(*sub).is_absolute())
                     return std::unexpected(std::string("path must be relative"));
                 // With home /home/u, no XDG_CONFIG_HOME, directory 3 and path "a/../b", the
                 // answer is "/home/u/.config/b".
                 return nlohmann::json(normalize((*dir / *sub).string()));
             });
    host.add(kService, "resolve", [](const Call& c) -> Outcome {
        // The working directory goes first, so relative parts resolve against it and an absolute
        // part restarts the join.
        std::vector<std::string> parts{std::filesystem::current_path().string()};
        for (auto& p : c.arg<std::vector<std::string>>("paths")) parts.push_back(std::move(p));
        return nlohmann::json(join(parts));
    });
    host.add(kService, "normalize", [](const Call& c) -> Outcome {
        return nlohmann::json(normalize(c.arg<std::string>("path")));
    });
    host.add(kService, "join", [](const Call& c) -> Outcome {
        return nlohmann::json(join(c.arg<std::vector<std::string>>("paths")));
    });
    host.add(kService, "dirname",
             [answer](const Call& c) { return answer(dirname(c.arg<std::string>("path"))); });
    host.add(kService, "extname",
             [answer](const Call& c) { return answer(extname(c.arg<std::string>("path"))); });
    host.add(kService, "basename", [answer](const Call& c) {
        return answer(
            basename(c.arg<std::string>("path"), c.arg<std::optional<std::string>>("ext")));
    });
    host.add(kService, "is_absolute", [](const Call& c) -> Outcome {
        // Lexical only, like the other commands: the path need not exist.
        return nlohmann::json(std::filesystem::path(c.arg<std::string>("path")).is_absolute());
    });
}

}  // namespace qorb::webview::plugins

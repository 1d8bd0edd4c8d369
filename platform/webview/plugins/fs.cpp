// The file-system service: files and directories inside the page's scope, which is the user's
// temporary directory and the application's data directory (see fs_scope.hpp). Every path is
// resolved and checked before use, and the command then works on the resolved path.
//
// Page contract ("plugin:fs|<command>"). A path is a string, absolute, or relative to
// `options.baseDir` (a directory number of the path service); a path outside the scope rejects
// "forbidden path: PATH"; a failing system call rejects "failed to <verb> PATH: <reason>".
// Bytes travel as arrays of numbers. An open file is a resource id (close: resources).
//   exists {path, options?}                    -> boolean
//   stat {path, options?}, lstat {path, options?}, fstat {rid} -> FileInfo
//       FileInfo = {isFile, isDirectory, isSymlink, size, mtime, atime, birthtime: null,
//                   readonly, mode, dev, ino, nlink, uid, gid, rdev, blksize, blocks}
//       (times in milliseconds since 1970)
//   read_file {path, options?}                 -> number[]
//   read_text_file {path, options?}            -> string (invalid UTF-8 replaced)
//   read_text_file_lines {path, options?}      -> rid of a line reader
//   read_text_file_lines_next {rid}            -> the next line without its "\n" (or "\r\n"),
//                                                 null after the last
//   read_dir {path, options?}                  -> [{name, isDirectory, isFile, isSymlink}, ...]
//   write_file {path, data: number[], options?: {append?, create?, createNew?, mode?}} -> null
//   write_text_file {path, data: string, options?: same} -> null
//   copy_file {fromPath, toPath, options?}     -> null
//   mkdir {path, options?: {recursive?, mode?}} -> null
//   remove {path, options?: {recursive?}}      -> null
//   rename {oldPath, newPath, options?}        -> null
//   truncate {path, len?, options?}            -> null
//   create {path, options?}                    -> rid, opened for reading and writing, emptied
//   open {path, options?: {read?, write?, append?, truncate?, create?, createNew?, mode?}}
//                                              -> rid (read only when nothing is asked)
//   read {rid, len}                            -> number[] of up to `len` bytes; [] at the end
//   write {rid, data: number[]}                -> number of bytes written
//   seek {rid, offset, whence: 0 start | 1 current | 2 end} -> the new position
//   ftruncate {rid, len?}                      -> null
//   watch {paths: string[], options?: {recursive?}} -> rid; changes are emitted to the pages
//       as event "fs-watch" with payload {rid, kind: "create" | "modify" | "remove" | "other",
//       paths: [path]}
//   unwatch {rid}                              -> null
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>

#include "common/files.hpp"
#include "common/utf8.hpp"
#include "platform/webview/plugins/fs_scope.hpp"
#include "platform/webview/plugins/path.hpp"
#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

struct File {
    int fd = -1;
    explicit File(int f) : fd(f) {}
    ~File() {
        if (fd >= 0) ::close(fd);
    }
};

struct LineReader {
    std::ifstream in;
    std::mutex mu;
};

struct Watch {
    std::vector<GFileMonitor*> monitors;
    ~Watch() {
        for (auto* m : monitors) {
            g_file_monitor_cancel(m);
            g_object_unref(m);
        }
    }
};

[[noreturn]] void fail(std::string_view verb, const stdfs::path& p, int error) {
    throw Refusal(fmt::format("failed to {} {}: {}", verb, p.string(), std::strerror(error)));
}

std::int64_t millis(const struct timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

json file_info(const struct stat& st) {
    return {{"isFile", S_ISREG(st.st_mode)},
            {"isDirectory", S_ISDIR(st.st_mode)},
            {"isSymlink", S_ISLNK(st.st_mode)},
            {"size", st.st_size},
            {"mtime", millis(st.st_mtim)},
            {"atime", millis(st.st_atim)},
            {"birthtime", nullptr},
            {"readonly", (st.st_mode & 0222) == 0},
            {"mode", st.st_mode},
            {"dev", st.st_dev},
            {"ino", st.st_ino},
            {"nlink", st.st_nlink},
            {"uid", st.st_uid},
            {"gid", st.st_gid},
            {"rdev", st.st_rdev},
            {"blksize", st.st_blksize},
            {"blocks", st.st_blocks}};
}

json options_of(const Call& c) {
    const auto options = c.args.value("options", json());
    return options.is_object() ? options : json::object();
}

bool flag(const json& options, const char* name, bool otherwise = false) {
    const auto v = options.value(name, json());
    return v.is_boolean() ? v.get<bool>() : otherwise;
}

std::string read_all(int fd, const stdfs::path& p) {
    std::string out;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail("read", p, errno);
        }
        if (n == 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, std::string_view data, const stdfs::path& p) {
    if (auto written = common::write_all(fd, data); !written)
        fail("write", p, written.error().value());
}

// open(2) flags of an options object; O_NOFOLLOW keeps a link swapped in after the check out.
int open_flags(const json& o) {
    const bool append = flag(o, "append");
    const bool write = flag(o, "write") || append;
    const bool read = flag(o, "read", !write);
    int flags = O_CLOEXEC | O_NOFOLLOW;
    flags |= read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    if (append) flags |= O_APPEND;
    if (flag(o, "truncate")) flags |= O_TRUNC;
    if (flag(o, "createNew"))
        flags |= O_CREAT | O_EXCL;
    else if (flag(o, "create"))
        flags |= O_CREAT;
    return flags;
}

mode_t mode_of(const json& o) {
    const auto m = o.value("mode", json());
    return m.is_number_unsigned() ? static_cast<mode_t>(m.get<unsigned>() & 07777) : 0644;
}

}  // namespace

void install_fs(Host& host) {
    constexpr std::string_view kService = "fs";
    auto h = host.shared_from_this();
    auto scope = std::make_shared<FsScope>(
        std::vector<stdfs::path>{h->options().temp_dir, h->options().data_dir});

    // The checked path of argument `key`, relative ones against options.baseDir.
    const auto path_arg = [h, scope](const Call& c, std::string_view key = "path") {
        std::string text = c.arg<std::string>(key);
        const auto base = options_of(c).value("baseDir", json());
        if (base.is_number_integer() && !stdfs::path(text).is_absolute()) {
            const int number = base.get<int>();
            std::optional<stdfs::path> dir;
            if (number >= 1 && number <= static_cast<int>(path::BaseDirectory::Template))
                dir = path::directory(static_cast<path::BaseDirectory>(number), h->options());
            if (!dir) throw Refusal("unknown path");
            text = (*dir / text).string();
        }
        auto resolved = scope->resolve(text);
        if (!resolved) throw Refusal(resolved.error());
        return *resolved;
    };
    const auto file_arg = [h](const Call& c) {
        auto file = h->resources().get<File>(c.arg<Rid>("rid"));
        if (!file) throw Refusal(file.error());
        return *file;
    };
    const auto open_file = [](const stdfs::path& p, int flags, mode_t mode) {
        const int fd = ::open(p.c_str(), flags, mode);
        if (fd < 0) fail("open", p, errno);
        return std::make_shared<File>(fd);
    };

    host.add_blocking(kService, "exists", [path_arg](const Call& c) -> Outcome {
        struct stat st {};
        return ::lstat(path_arg(c).c_str(), &st) == 0;
    });
    host.add_blocking(kService, "stat", [path_arg](const Call& c) -> Outcome {
        const auto p = path_arg(c);
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0) fail("stat", p, errno);
        return file_info(st);
    });
    host.add_blocking(kService, "lstat", [path_arg](const Call& c) -> Outcome {
        const auto p = path_arg(c);
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) fail("stat", p, errno);
        return file_info(st);
    });
    host.add_blocking(kService, "fstat", [file_arg](const Call& c) -> Outcome {
        auto f = file_arg(c);
        struct stat st {};
        if (::fstat(f->fd, &st) != 0) fail("stat", "file", errno);
        return file_info(st);
    });
    host.add_blocking(kService, "read_file", [path_arg, open_file](const Call& c) -> Outcome {
        const auto p = path_arg(c);
        auto f = open_file(p, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
        return bytes_json(read_all(f->fd, p));
    });
    host.add_blocking(kService, "read_text_file", [path_arg, open_file](const Call& c) -> Outcome {
        const auto p = path_arg(c);
        auto f = open_file(p, O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
        return common::lossy_utf8(read_all(f->fd, p));
    });
    host.add_blocking(kService, "read_text_file_lines", [h, path_arg](const Call& c) -> Outcome {
        const auto p = path_arg(c);
        auto reader = std::make_shared<LineReader>();
        reader->in.open(p, std::ios::binary);
        if (!reader->in) fail("open", p, errno ? errno : ENOENT);
        return h->resources().add(reader);
    });
    host.add_blocking(kService, "read_text_file_lines_next", [h](const Call& c) -> Outcome {
        auto reader = h->resources().get<LineReader>(c.arg<Rid>("rid"));
        if (!reader) return std::unexpected(reader.error());
        std::lock_guard lock((*reader)->mu);
        std::string line;
        if (!std::getline((*reader)->in, line)) return nullptr;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return common::lossy_utf8(line);
    });
    host.add_blocking(kService, "read_dir", [path_arg](const Call& c) -> Outcome {
        const auto p = path_arg(c);
        std::error_code ec;
        json list = json::array();
        for (stdfs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
            const auto type = it->symlink_status(ec).type();
            list.push_back({{"name", it->path().filename().string()},
                            {"isDirectory", type == stdfs::file_type::directory},
                            {"isFile", type == stdfs::file_type::regular},
                            {"isSymlink", type == stdfs::file_type::symlink}});
        }
        if (ec) fail("read directory", p, ec.value());
        return list;
    });
    const auto write_file = [path_arg, open_file](const Call& c) -> Outcome {
        const auto p = path_arg(c);
        const json o = options_of(c);
        int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW;
        flags |= flag(o, "append") ? O_APPEND : O_TRUNC;
        if (flag(o, "createNew"))
            flags |= O_CREAT | O_EXCL;
        else if (flag(o, "create", true))
            flags |= O_CREAT;
        auto f = open_file(p, flags, mode_of(o));
        write_all(f->fd, bytes_arg(c, "data"), p);
        return nullptr;
    };
    host.add_blocking(kService, "write_file", write_file);
    host.add_blocking(kService, "write_text_file", write_file);
    host.add_blocking(kService, "copy_file", [path_arg](const Call& c) -> Outcome {
        const auto from = path_arg(c, "fromPath");
        const auto to = path_arg(c, "toPath");
        std::error_code ec;
        stdfs::copy_file(from, to, stdfs::copy_options::overwrite_existing, ec);
        if (ec) fail("copy", from, ec.value());
        return nullptr;
    });
    host.add_blocking(kService, "mkdir", [path_arg](const Call& c) -> Outcome {
        const auto p = path_arg(c);
        const json o = options_of(c);
        std::error_code ec;
        if (flag(o, "recursive")) {
            stdfs::create_directories(p, ec);
        } else if (::mkdir(p.c_str(), o.contains("mode") ? mode_of(o) : 0777) != 0) {
            ec.assign(errno, std::generic_category());
        }
        if (ec) fail("create directory", p, ec.value());
        return nullptr;
    });
    host.add_blocking(kService, "remove", [path_arg](const Call& c) -> Outcome {
        const auto p = path_arg(c);
        std::error_code ec;
        if (flag(options_of(c), "recursive"))
            stdfs::remove_all(p, ec);
        else if (!stdfs::remove(p, ec) && !ec)
            ec.assign(ENOENT, std::generic_category());
        if (ec) fail("remove", p, ec.value());
        return nullptr;
    });
    host.add_blocking(kService, "rename", [path_arg](const Call& c) -> Outcome {
        const auto from = path_arg(c, "oldPath");
        const auto to = path_arg(c, "newPath");
        if (::rename(from.c_str(), to.c_str()) != 0) fail("rename", from, errno);
        return nullptr;
    });
    host.add_blocking(kService, "truncate", [path_arg](const Call& c) -> Outcome {
        const auto p = path_arg(c);
        const auto len = c.arg<std::optional<std::uint64_t>>("len").value_or(0);
        if (::truncate(p.c_str(), static_cast<off_t>(len)) != 0) fail("truncate", p, errno);
        return nullptr;
    });
    host.add_blocking(kService, "create", [h, path_arg, open_file](const Call& c) -> Outcome {
        const auto p = path_arg(c);
        return h->resources().add(
            open_file(p, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    });
    host.add_blocking(kService, "open", [h, path_arg, open_file](const Call& c) -> Outcome {
        const auto p = path_arg(c);
        const json o = options_of(c);
        return h->resources().add(open_file(p, open_flags(o), mode_of(o)));
    });
    host.add_blocking(kService, "read", [file_arg](const Call& c) -> Outcome {
        auto f = file_arg(c);
        const auto len = std::min<std::uint64_t>(c.arg<std::uint64_t>("len"), 16u << 20);
        std::string buffer(len, '\0');
        ssize_t n;
        do n = ::read(f->fd, buffer.data(), buffer.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) fail("read", "file", errno);
        buffer.resize(static_cast<std::size_t>(n));
        return bytes_json(buffer);
    });
    host.add_blocking(kService, "write", [file_arg](const Call& c) -> Outcome {
        auto f = file_arg(c);
        const std::string data = bytes_arg(c, "data");
        write_all(f->fd, data, "file");
        return data.size();
    });
    host.add_blocking(kService, "seek", [file_arg](const Call& c) -> Outcome {
        auto f = file_arg(c);
        const auto offset = c.arg<std::int64_t>("offset");
        const auto whence = c.arg<int>("whence");
        if (whence < 0 || whence > 2)
            throw Refusal(argument_error_text(c.command, "whence", "expected 0, 1 or 2"));
        const off_t at = ::lseek(f->fd, static_cast<off_t>(offset),
                                 whence == 0   ? SEEK_SET
                                 : whence == 1 ? SEEK_CUR
                                               : SEEK_END);
        if (at < 0) fail("seek", "file", errno);
        return static_cast<std::int64_t>(at);
    });
    host.add_blocking(kService, "ftruncate", [file_arg](const Call& c) -> Outcome {
        auto f = file_arg(c);
        const auto len = c.arg<std::optional<std::uint64_t>>("len").value_or(0);
        if (::ftruncate(f->fd, static_cast<off_t>(len)) != 0) fail("truncate", "file", errno);
        return nullptr;
    });

    host.add(kService, "watch", [h, scope](const Call& c) -> Outcome {
        auto watch = std::make_shared<Watch>();
        const auto paths = c.arg<std::vector<std::string>>("paths");
        std::vector<stdfs::path> resolved;
        for (const auto& p : paths) {
            auto r = scope->resolve(p);
            if (!r) return std::unexpected(r.error());
            resolved.push_back(*r);
        }
        const Rid rid = h->resources().add(watch);
        struct Context {
            std::weak_ptr<Host> host;
            Rid rid;
        };
        for (const auto& p : resolved) {
            GFile* file = g_file_new_for_path(p.c_str());
            GError* error = nullptr;
            GFileMonitor* monitor =
                g_file_monitor(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
            g_object_unref(file);
            if (!monitor) {
                std::string text = error ? error->message : "cannot watch";
                g_clear_error(&error);
                h->resources().close(rid);
                return std::unexpected(fmt::format("failed to watch {}: {}", p.string(), text));
            }
            g_signal_connect_data(
                monitor, "changed",
                G_CALLBACK(+[](GFileMonitor*, GFile* changed, GFile*, GFileMonitorEvent event,
                               gpointer data) {
                    auto* ctx = static_cast<Context*>(data);
                    auto host = ctx->host.lock();
                    if (!host) return;
                    char* path = g_file_get_path(changed);
                    const char* kind = event == G_FILE_MONITOR_EVENT_CREATED             ? "create"
                                       : event == G_FILE_MONITOR_EVENT_DELETED           ? "remove"
                                       : event == G_FILE_MONITOR_EVENT_CHANGES_DONE_HINT ? "modify"
                                                                                         : "other";
                    host->app().emit(
                        "fs-watch",
                        {{"rid", ctx->rid}, {"kind", kind}, {"paths", {path ? path : ""}}});
                    g_free(path);
                }),
                new Context{h, rid},
                [](gpointer data, GClosure*) { delete static_cast<Context*>(data); },
                GConnectFlags{});
            watch->monitors.push_back(monitor);
        }
        return rid;
    });
    host.add(kService, "unwatch", [h](const Call& c) -> Outcome {
        const Rid rid = c.arg<Rid>("rid");
        if (!h->resources().get<Watch>(rid)) return std::unexpected(Resources::invalid(rid));
        h->resources().close(rid);
        return nullptr;
    });
}

}  // namespace qorb::webview::plugins

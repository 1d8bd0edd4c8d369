// The file-system service: the files in the page's scope, which holds only the installer's
// language file in the temporary directory (see fs_scope.hpp). Every path is checked against
// the scope and the file is then reached beneath its folder, never through a link.
//
// Page contract ("plugin:fs|<command>"). A path is a string, absolute, or relative to
// `options.baseDir` (a directory number of the path service); a path outside the scope rejects
// "forbidden path: PATH"; a failing system call rejects "failed to <verb> PATH: <reason>"
// (a link, a file with more than one name or anything but a regular file is refused that way).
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
// A new file gets `mode & 0755`: a file of the scope is never writable by others (and would
// not be opened again if it were). The scope holds no folder, so read_dir and mkdir always reject
// "forbidden path: PATH".
#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "common/files.hpp"
#include "common/utf8.hpp"
#include "platform/webview/plugins/fs_scope.hpp"
#include "platform/webview/plugins/path.hpp"
#include "platform/webview/plugins/plugins.hpp"

namespace qorb::webview::plugins {
namespace {

using nlohmann::json;
namespace stdfs = std::filesystem;

// Lines are read in pieces from the open file; the rest of a piece waits for the next line.
struct LineReader {
    std::shared_ptr<OpenFile> file;
    std::string pending;
    bool at_end = false;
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

template <class T>
T checked(std::expected<T, std::error_code> result, std::string_view verb, const stdfs::path& p) {
    if (!result) fail(verb, p, result.error().value());
    return std::move(*result);
}

void checked(std::expected<void, std::error_code> result, std::string_view verb,
             const stdfs::path& p) {
    if (!result) fail(verb, p, result.error().value());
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

void write_all(int fd, std::string_view data, const stdfs::path& p) {
    if (auto written = common::write_all(fd, data); !written)
        fail("write", p, written.error().value());
}

// open(2) flags of an options object.
int open_flags(const json& o) {
    const bool append = flag(o, "append");
    const bool write = flag(o, "write") || append;
    const bool read = flag(o, "read", !write);
    int flags = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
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
    return m.is_number_unsigned() ? static_cast<mode_t>(m.get<unsigned>() & 0777) : 0644;
}

std::optional<std::string> next_line(LineReader& reader, const stdfs::path& p) {
    for (;;) {
        if (const auto end = reader.pending.find('\n'); end != std::string::npos) {
            std::string line = reader.pending.substr(0, end);
            reader.pending.erase(0, end + 1);
            return line;
        }
        if (reader.at_end) {
            if (reader.pending.empty()) return std::nullopt;
            return std::exchange(reader.pending, std::string());
        }
        char buffer[16384];
        const ssize_t n = ::read(reader.file->fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("read", p, errno);
        if (n == 0) reader.at_end = true;
        reader.pending.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

void install_fs(Host& host) {
    constexpr std::string_view kService = "fs";
    auto h = host.shared_from_this();
    auto scope = std::make_shared<FsScope>(page_fs_scope(h->options().temp_dir));

    // The path text of argument `key`, relative ones joined to options.baseDir.
    const auto path_text = [h](const Call& c, std::string_view key) {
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
        return text;
    };
    // The allowed file that argument `key` names.
    const auto file_arg = [path_text, scope](const Call& c, std::string_view key = "path") {
        auto file = scope->resolve(path_text(c, key));
        if (!file) throw Refusal(file.error());
        return *file;
    };
    const auto open_arg = [h](const Call& c) {
        auto file = h->resources().get<OpenFile>(c.arg<Rid>("rid"));
        if (!file) throw Refusal(file.error());
        return *file;
    };
    const auto open = [](const ScopedFile& f, int flags, mode_t mode) {
        return checked(open_scoped(f, flags, mode), "open", f.path());
    };
    const auto read_whole = [open](const ScopedFile& f) {
        return checked(common::read_all(open(f, O_RDONLY, 0)->fd), "read", f.path());
    };
    // Every command here holds a thread of the files' share of the blocking pool.
    const auto add = [&host](std::string_view command, Host::Sync handler) {
        host.add_blocking(kService, command, runtime::BlockingKind::files, std::move(handler));
    };

    add("exists", [file_arg](const Call& c) -> Outcome {
        auto st = stat_scoped(file_arg(c), false);
        return st.has_value() || st.error().value() == EMLINK;
    });
    add("stat", [file_arg](const Call& c) -> Outcome {
        const auto f = file_arg(c);
        return file_info(checked(stat_scoped(f, true), "stat", f.path()));
    });
    add("lstat", [file_arg](const Call& c) -> Outcome {
        const auto f = file_arg(c);
        return file_info(checked(stat_scoped(f, false), "stat", f.path()));
    });
    add("fstat", [open_arg](const Call& c) -> Outcome {
        auto f = open_arg(c);
        struct stat st {};
        if (::fstat(f->fd, &st) != 0) fail("stat", "file", errno);
        return file_info(st);
    });
    add("read_file", [file_arg, read_whole](const Call& c) -> Outcome {
        return bytes_json(read_whole(file_arg(c)));
    });
    add("read_text_file", [file_arg, read_whole](const Call& c) -> Outcome {
        return common::lossy_utf8(read_whole(file_arg(c)));
    });
    add("read_text_file_lines", [h, file_arg, open](const Call& c) -> Outcome {
        auto reader = std::make_shared<LineReader>();
        reader->file = open(file_arg(c), O_RDONLY, 0);
        return h->resources().add(reader);
    });
    add("read_text_file_lines_next", [h](const Call& c) -> Outcome {
        auto reader = h->resources().get<LineReader>(c.arg<Rid>("rid"));
        if (!reader) return std::unexpected(reader.error());
        std::lock_guard lock((*reader)->mu);
        auto line = next_line(**reader, "file");
        if (!line) return nullptr;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        return common::lossy_utf8(*line);
    });
    // The scope holds files only.
    for (const char* command : {"read_dir", "mkdir"})
        add(command, [path_text](const Call& c) -> Outcome {
            throw Refusal("forbidden path: " + path_text(c, "path"));
        });
    const auto write_file = [file_arg, open](const Call& c) -> Outcome {
        const auto f = file_arg(c);
        const json o = options_of(c);
        int flags = O_WRONLY;
        flags |= flag(o, "append") ? O_APPEND : O_TRUNC;
        if (flag(o, "createNew"))
            flags |= O_CREAT | O_EXCL;
        else if (flag(o, "create", true))
            flags |= O_CREAT;
        write_all(open(f, flags, mode_of(o))->fd, bytes_arg(c, "data"), f.path());
        return nullptr;
    };
    add("write_file", write_file);
    add("write_text_file", write_file);
    add("copy_file", [file_arg, open](const Call& c) -> Outcome {
        const auto from = file_arg(c, "fromPath");
        const auto to = file_arg(c, "toPath");
        auto source = open(from, O_RDONLY, 0);
        struct stat st {};
        if (::fstat(source->fd, &st) != 0) fail("copy", from.path(), errno);
        auto target = open(to, O_WRONLY | O_CREAT, st.st_mode);
        struct stat target_st {};
        if (::fstat(target->fd, &target_st) != 0) fail("copy", from.path(), errno);
        // Emptying the target first would empty the source too.
        if (target_st.st_dev == st.st_dev && target_st.st_ino == st.st_ino)
            fail("copy", from.path(), EINVAL);
        const std::string bytes = checked(common::read_all(source->fd), "copy", from.path());
        if (::ftruncate(target->fd, 0) != 0) fail("copy", from.path(), errno);
        write_all(target->fd, bytes, to.path());
        return nullptr;
    });
    add("remove", [file_arg](const Call& c) -> Outcome {
        const auto f = file_arg(c);
        checked(remove_scoped(f), "remove", f.path());
        return nullptr;
    });
    add("rename", [file_arg](const Call& c) -> Outcome {
        const auto from = file_arg(c, "oldPath");
        const auto to = file_arg(c, "newPath");
        checked(rename_scoped(from, to), "rename", from.path());
        return nullptr;
    });
    add("truncate", [file_arg, open](const Call& c) -> Outcome {
        const auto f = file_arg(c);
        const auto len = c.arg<std::optional<std::uint64_t>>("len").value_or(0);
        if (::ftruncate(open(f, O_WRONLY, 0)->fd, static_cast<off_t>(len)) != 0)
            fail("truncate", f.path(), errno);
        return nullptr;
    });
    add("create", [h, file_arg, open](const Call& c) -> Outcome {
        return h->resources().add(open(file_arg(c), O_RDWR | O_CREAT | O_TRUNC, 0644));
    });
    add("open", [h, file_arg, open](const Call& c) -> Outcome {
        const json o = options_of(c);
        return h->resources().add(open(file_arg(c), open_flags(o), mode_of(o)));
    });
    add("read", [open_arg](const Call& c) -> Outcome {
        auto f = open_arg(c);
        const auto len = std::min<std::uint64_t>(c.arg<std::uint64_t>("len"), 16u << 20);
        std::string buffer(len, '\0');
        ssize_t n;
        do n = ::read(f->fd, buffer.data(), buffer.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) fail("read", "file", errno);
        buffer.resize(static_cast<std::size_t>(n));
        return bytes_json(buffer);
    });
    add("write", [open_arg](const Call& c) -> Outcome {
        auto f = open_arg(c);
        const std::string data = bytes_arg(c, "data");
        write_all(f->fd, data, "file");
        return data.size();
    });
    add("seek", [open_arg](const Call& c) -> Outcome {
        auto f = open_arg(c);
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
    add("ftruncate", [open_arg](const Call& c) -> Outcome {
        auto f = open_arg(c);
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
            resolved.push_back(r->path());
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

/*
 * Decides which paths the page may reach, then touches those files only through a freshly opened
 * descriptor of their folder. FsScope is built once from absolute file paths and keeps each file's
 * folder in its configured form and, when it resolves, its link-resolved form; resolve maps page
 * text to one of those ScopedFile values or refuses it. Each *_scoped function opens the folder,
 * acts on the single name with an at-style call, and lets OpenFile close the folder descriptor on
 * return. open_scoped opens first and checks type, link count, owner and size afterwards, so
 * truncation waits until those checks pass.
 */
#include "platform/webview/plugins/fs_scope.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace qorb::webview::plugins {
namespace {

namespace stdfs = std::filesystem;

// Must be called straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() {
    return {errno, std::generic_category()};
}

std::error_code error(int value) {
    return {value, std::generic_category()};
}

// Folded and without a trailing separator, so that "/tmp/" and "/tmp" compare equal.
stdfs::path tidy(const stdfs::path& p) {
    // lexically_normal folds "a/./b" into "a/b"; the size check keeps the root "/" from being
    // stripped to an empty path.
    std::string text = p.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// The folder itself is the system's (configured, not the page's), so its own links are
// followed; what lies in it is never reached through one.
std::expected<int, std::error_code> open_folder(const ScopedFile& file) {
    // O_DIRECTORY makes a folder path that names something else fail with ENOTDIR instead of
    // opening it.
    const int fd = ::open(file.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(last_error());
    return fd;
}

// A regular file with one name; anything else is refused.
std::error_code refusal_of(const struct stat& st) {
    // Order matters: a folder or pipe is refused for its type before the link count is looked at,
    // so a folder with several links gets EISDIR, not EMLINK.
    if (S_ISLNK(st.st_mode)) return error(ELOOP);
    if (S_ISDIR(st.st_mode)) return error(EISDIR);
    if (!S_ISREG(st.st_mode)) return error(EINVAL);
    if (st.st_nlink > 1) return error(EMLINK);
    return {};
}

}  // namespace

// Only non-negative descriptors are closed, so an OpenFile holding -1 is harmless to destroy.
OpenFile::~OpenFile() {
    if (fd >= 0) ::close(fd);
}

FsScope::FsScope(const std::vector<stdfs::path>& files) {
    for (const auto& file : files) {
        // A relative path or one ending in a separator, such as "/tmp/", is skipped without error
        // and reaches nothing.
        if (!file.is_absolute() || !file.has_filename()) continue;
        Entry entry;
        entry.file = {file.parent_path(), file.filename().string()};
        entry.folders.push_back(tidy(entry.file.folder));
        std::error_code ec;
        // If the folder is itself a link, both spellings are accepted; on error only the
        // configured form is kept.
        if (auto resolved = stdfs::weakly_canonical(entry.file.folder, ec); !ec)
            entry.folders.push_back(tidy(resolved));
        entries_.push_back(std::move(entry));
    }
}

std::expected<ScopedFile, std::string> FsScope::resolve(const std::string& text) const {
    const auto forbidden = [&text] { return std::unexpected("forbidden path: " + text); };
    // An embedded NUL would cut the name short at the system call, so it is refused outright.
    if (text.empty() || text.find('\0') != std::string::npos) return forbidden();
    const stdfs::path path(text);
    if (!path.is_absolute() || !path.has_filename()) return forbidden();
    // Every element is checked, not just the last: "/tmp/./qorb_installer_lang.txt" is refused
    // even though it folds to an allowed path.
    for (const auto& element : path)
        if (element == "." || element == "..") return forbidden();
    const std::string name = path.filename().string();
    const stdfs::path folder = tidy(path.parent_path());
    for (const auto& entry : entries_)
        if (entry.file.name == name &&
            std::ranges::find(entry.folders, folder) != entry.folders.end())
            return entry.file;
    return forbidden();
}

FsScope page_fs_scope(const stdfs::path& temp_dir) {
    // An empty temp directory gives a scope with no entries, so every resolve is refused.
    if (temp_dir.empty()) return FsScope({});
    return FsScope({temp_dir / kInstallerLanguageFile});
}

bool file_trusted(const struct stat& st, uid_t user) {
    // Group or other write bits refuse the file: mode 0644 passes, 0664 does not.
    return (st.st_uid == user || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::expected<std::shared_ptr<OpenFile>, std::error_code> open_scoped(const ScopedFile& file,
                                                                      int flags, mode_t mode) {
    auto folder = open_folder(file);
    if (!folder) return std::unexpected(folder.error());
    const OpenFile folder_fd(*folder);
    // O_NONBLOCK: a pipe put in the file's place must not hold the caller; it is refused below.
    const int open_flags = (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    const int fd = ::openat(folder_fd.fd, file.name.c_str(), open_flags, mode & 0755);
    if (fd < 0) return std::unexpected(last_error());
    // Wrapped at once so each early return below closes the new descriptor.
    auto opened = std::make_shared<OpenFile>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    if (auto refused = refusal_of(st)) return std::unexpected(refused);
    if (!file_trusted(st, ::geteuid())) return std::unexpected(error(EPERM));
    // O_NONBLOCK is cleared unless the caller asked for it, so later reads and writes block as
    // usual.
    if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        return std::unexpected(last_error());
    if (flags & O_TRUNC) {
        if (::ftruncate(fd, 0) != 0) return std::unexpected(last_error());
    } else if ((flags & O_ACCMODE) != O_WRONLY &&
               static_cast<std::uint64_t>(st.st_size) > kScopedFileLimitBytes) {
        return std::unexpected(error(EFBIG));
    }
    return opened;
}

std::expected<struct stat, std::error_code> stat_scoped(const ScopedFile& file, bool follow) {
    auto folder = open_folder(file);
    if (!folder) return std::unexpected(folder.error());
    const OpenFile folder_fd(*folder);
    struct stat st {};
    // The entry is never followed here; a link is returned as itself without `follow`, and refused
    // with ELOOP with it.
    if (::fstatat(folder_fd.fd, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::unexpected(last_error());
    if (S_ISLNK(st.st_mode) && !follow) return st;
    // A folder, pipe or socket is returned, not refused; fs.cpp's exists counts an EMLINK result
    // as an existing file.
    if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1))
        return std::unexpected(refusal_of(st));
    return st;
}

std::expected<void, std::error_code> remove_scoped(const ScopedFile& file) {
    auto folder = open_folder(file);
    if (!folder) return std::unexpected(folder.error());
    const OpenFile folder_fd(*folder);
    // Flags 0 means unlinkat removes a file's name but fails on a folder.
    if (::unlinkat(folder_fd.fd, file.name.c_str(), 0) != 0) return std::unexpected(last_error());
    return {};
}

std::expected<void, std::error_code> rename_scoped(const ScopedFile& from, const ScopedFile& to) {
    auto from_folder = open_folder(from);
    if (!from_folder) return std::unexpected(from_folder.error());
    const OpenFile from_fd(*from_folder);
    auto to_folder = open_folder(to);
    if (!to_folder) return std::unexpected(to_folder.error());
    const OpenFile to_fd(*to_folder);
    // renameat replaces an existing target name; if either folder fails to open, nothing is
    // renamed.
    if (::renameat(from_fd.fd, from.name.c_str(), to_fd.fd, to.name.c_str()) != 0)
        return std::unexpected(last_error());
    return {};
}

}  // namespace qorb::webview::plugins

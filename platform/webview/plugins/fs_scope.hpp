#pragma once
// What the page's file-system commands may reach: a short list of single files, each one name
// inside one folder. The page's only need is the installer's language file in the temporary
// directory, which it reads and then removes. No folder is in reach, nothing beneath or beside
// the named files, and nothing through a link.
//
// A path names an allowed file only when, with no "." or ".." element, it is exactly that
// folder (as configured, or with its links resolved) followed by that name. The file is then
// reached through a descriptor of its folder and that one name without following a link, and
// only a regular file with a single name is used: a name swapped between two calls for a link,
// a hard link to another file, a folder, a pipe or a socket reaches nothing else.
//
// The temporary directory may be shared with other users, who can create the name first: a
// file is opened only when the running user or root owns it (the installer that writes the
// language file may run as root), and opened for reading only while it is small, since the
// page reads it whole.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace qorb::webview::plugins {

// Written by the installer; the page reads it for its first language and removes it.
inline constexpr std::string_view kInstallerLanguageFile = "qorb_installer_lang.txt";
// The most a file of the scope may hold to be opened for reading: a language code needs a
// few bytes, and the page reads a file whole.
inline constexpr std::uint64_t kScopedFileLimitBytes = 4 * 1024;

// An open file, closed with the object.
struct OpenFile {
    int fd = -1;
    explicit OpenFile(int f) : fd(f) {}
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile();
};

struct ScopedFile {
    std::filesystem::path folder;  // the configured folder
    std::string name;              // one path element
    std::filesystem::path path() const { return folder / name; }
};

class FsScope {
  public:
    // Absolute paths of the files the page may reach.
    explicit FsScope(const std::vector<std::filesystem::path>& files);

    // The allowed file that `text` names, or "forbidden path: TEXT".
    std::expected<ScopedFile, std::string> resolve(const std::string& text) const;

  private:
    struct Entry {
        std::vector<std::filesystem::path> folders;  // configured and resolved forms
        ScopedFile file;
    };
    std::vector<Entry> entries_;
};

// The scope of the page: the installer's language file in `temp_dir`.
FsScope page_fs_scope(const std::filesystem::path& temp_dir);

// Whether a file of the scope may be opened by `user`: the user's own, or root's, and writable by
// nobody else. In a shared temporary folder, a file another user owns or may write is that
// user's choice, not the installer's.
bool file_trusted(const struct stat& st, uid_t user);

// open(2) of an allowed file with `flags` as open(2) takes them. O_TRUNC takes effect only
// once the file has passed the checks, and a new file gets `mode & 0755` (never set-id bits,
// never writable by others).
// Errors: ELOOP for a link, EMLINK for a file with more than one name, EISDIR for a folder,
// EINVAL for anything else that is no regular file, EPERM for a file file_trusted refuses, EFBIG
// for reading a file over kScopedFileLimitBytes (unless O_TRUNC empties it), or the system
// call's own error.
std::expected<std::shared_ptr<OpenFile>, std::error_code> open_scoped(const ScopedFile& file,
                                                                      int flags, mode_t mode);

// The entry's own status, a link not followed; with `follow`, a link is refused (ELOOP) as it
// would be followed out of the scope. A regular file with more than one name is refused.
std::expected<struct stat, std::error_code> stat_scoped(const ScopedFile& file, bool follow);

// Removes the name (never a folder, never what a link points to).
std::expected<void, std::error_code> remove_scoped(const ScopedFile& file);

std::expected<void, std::error_code> rename_scoped(const ScopedFile& from, const ScopedFile& to);

}  // namespace qorb::webview::plugins

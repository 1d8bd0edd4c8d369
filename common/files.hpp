#pragma once
// Reading and writing whole files. Every writer of the system goes through write_all and
// write_file_atomically, so that short writes, interrupted calls and flushing to stable storage
// are handled in one place.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qorb::common {

// The whole file, or nothing when it cannot be opened or read. A stream copy would take a
// directory in the file's place (or an EIO) for an empty file, and readers would then report
// that empty text as invalid content instead of as unreadable.
std::optional<std::string> read_file(const std::filesystem::path& path);

// Everything from `fd`'s position to its end, going on after interrupted calls.
std::expected<std::string, std::error_code> read_all(int fd);

// Writes all of `bytes` to `fd`, going on after short writes and interrupted calls. It calls
// nothing but write(2), so a signal handler may use it.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Flushes the file's data and metadata to stable storage. On macOS fsync only reaches the
// drive's cache, so this is F_FULLFSYNC there; on Linux fsync is the strongest flush. Safe in a
// signal handler.
std::expected<void, std::error_code> full_sync(int fd);

// The step at which write_file_atomically failed; in both cases the file at the path is as it
// was before.
enum class WriteStep {
    Temporary,  // creating, writing or flushing "<path>.tmp"
    Rename,     // moving it over the path
};

struct WriteFailure {
    WriteStep step;
    std::error_code error;
};

// Replaces the file at `path` as a whole, so that readers and a crash at any moment see either
// the old or the new content: "<path>.tmp" is created with exactly `mode` (whatever the umask,
// and whatever bits a leftover of it had), written, fully synced and renamed over `path`; then
// the directory is synced so that the rename itself survives a power loss. A link at `path` is
// replaced, never followed; a link at the temporary name is refused. On failure the temporary
// file is removed. Callers serialise writes to one path (they share the temporary name).
std::expected<void, WriteFailure> write_file_atomically(const std::filesystem::path& path,
                                                        std::string_view bytes, mode_t mode);

}  // namespace qorb::common

// The single-instance guard: an exclusive, non-blocking flock on the lock file, held for the
// life of the service. The file is never deleted, so a stale one from a crashed run is simply
// locked again; it is emptied only once the lock is ours, so a losing second start never
// disturbs the pid the running instance wrote.
//
// flock works on a descriptor opened for reading only, so anyone who can open the file can
// hold the lock while the service is down and keep it from ever starting: the file is root's
// alone (0600, also when an earlier run left it looser), and a link planted at its path is
// refused rather than followed.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/files.hpp"
#include "daemon/src/daemon_loop.hpp"

namespace qorb::daemon {

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) {
    other.fd_ = -1;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

std::string os_error() {
    return std::strerror(errno);
}

// The steps share one failure path: whatever broke, the caller only tells "someone else holds
// it" from "something else went wrong".
std::expected<int, std::string> lock_and_stamp(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(os_error());
    auto fail = [fd] {
        std::string text = os_error();
        ::close(fd);
        return std::unexpected(text);
    };
    if (::fchmod(fd, 0600) != 0) return fail();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail();
    if (::ftruncate(fd, 0) != 0) return fail();
    if (!common::write_all(fd, fmt::format("{}\n", ::getpid()))) return fail();
    if (!common::full_sync(fd)) return fail();
    return fd;
}

}  // namespace

std::expected<InstanceLock, std::string> take_instance_lock(const std::filesystem::path& path) {
    auto fd = lock_and_stamp(path);
    if (!fd) {
        if (fd.error().find("Resource temporarily unavailable") != std::string::npos)
            return std::unexpected(
                std::string("Another instance of the daemon is already running"));
        return std::unexpected(fmt::format("Failed to create or lock PID file: {}", fd.error()));
    }
    return InstanceLock(*fd);
}

}  // namespace qorb::daemon

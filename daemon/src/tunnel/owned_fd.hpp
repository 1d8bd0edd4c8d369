#pragma once
// A descriptor closed on the way out unless released: the device's set-up gives it up only
// once every step succeeded. For the platform files of the TUN device.
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace qorb::daemon::tunnel {

inline std::error_code last_error() {
    return {errno, std::system_category()};
}

class OwnedFd {
  public:
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() {
        if (fd_ >= 0) ::close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

}  // namespace qorb::daemon::tunnel

#pragma once
// One application per user. The first instance holds an exclusive lock on a file in the
// user's runtime directory and listens on a Unix socket beside it; a later one finds the lock
// taken, hands its arguments and working directory over through the socket and ends. Only
// connections from the same user are heard.
//
//   <runtime dir>/net.qorb.app.lock   <runtime dir>/net.qorb.app.sock
//
// The runtime directory is $XDG_RUNTIME_DIR, or /tmp/qorb-<uid> (made 0700 and checked to be
// the user's own) when that is not set.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qorb::app::shell {

std::expected<std::filesystem::path, std::string> user_runtime_dir();

class SingleInstance {
  public:
    // Called on the listening thread for every later launch.
    using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // The first instance gets its guard (which listens until dropped); a later one hands over
    // and gets nullptr. An error means neither could be done (no usable directory): the caller
    // runs on as if it were the first.
    static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
        const std::filesystem::path& dir, const std::vector<std::string>& args,
        const std::string& cwd, OnSecond on_second);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

  private:
    SingleInstance() = default;
    void listen_loop();

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    std::filesystem::path socket_path_;
    OnSecond on_second_;
    std::thread listener_;
};

}  // namespace qorb::app::shell

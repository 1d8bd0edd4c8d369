#pragma once
// One application per user. The first instance holds an exclusive lock on a file in the
// user's runtime directory and listens on a Unix socket beside it; a later one finds the lock
// taken, hands its arguments and working directory over through the socket and ends. Only
// connections from the same user are heard.
//
// An instance that is ending stops hearing launches first (its window is gone, so a launch
// handed to it would show nothing) and keeps the lock until it has gone: a launch meanwhile
// finds the lock taken and no one listening, waits for the lock and is the next first
// instance.
//
//   <runtime dir>/net.qorb.app.lock   <runtime dir>/net.qorb.app.sock
//
// The runtime directory is $XDG_RUNTIME_DIR, or /tmp/qorb-<uid> (made 0700) when that is not
// set or not fit. Either is used only when it is a directory of this user's own that no one
// else may enter (owner and mode 0700 checked, a symbolic link refused): in a folder another
// user made first, or one shared with others, that user could hold the lock and the socket
// and so take every later launch's arguments and working directory. A launch also hands over
// only to a socket held by this same user (its peer credentials).
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qorb::app::shell {

// Nothing when `dir` is this user's own private directory, else why not.
std::expected<void, std::string> private_dir_check(const std::filesystem::path& dir);

// `xdg_runtime_dir` is the variable's value (null when unset); the fallback is made in
// `fallback_parent` (/tmp). An $XDG_RUNTIME_DIR that the check refuses is named on standard
// error, and the fallback is tried.
std::expected<std::filesystem::path, std::string> user_runtime_dir(
    const char* xdg_runtime_dir, const std::filesystem::path& fallback_parent = "/tmp");

class SingleInstance {
  public:
    // Called on the listening thread for every later launch.
    using OnSecond = std::function<void(std::vector<std::string> args, std::string cwd)>;

    // The first instance gets its guard (which listens until dropped); a later one hands over
    // and gets nullptr (also when the running instance could not be reached, which is said on
    // standard error); one that finds the lock held by an instance that is ending gets its
    // guard once that instance has gone. An error means neither could be done (no usable directory,
    // or a running instance that is not this user's): the caller runs on as if it were the first.
    static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
        const std::filesystem::path& dir, const std::vector<std::string>& args,
        const std::string& cwd, OnSecond on_second);

    // No later launch is heard from now on (the socket is gone); the lock is kept until the
    // guard is dropped. Idempotent.
    void stop_listening();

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

#pragma once
// One application per user. The first instance holds an exclusive lock on a file in the
// user's runtime directory and listens on a Unix socket beside it; a later one finds the lock
// taken, hands its arguments and working directory over through the socket, and ends once the
// first has said that it took them (one byte back).
//
// The first instance says so only after its main loop has taken the launch (its window has
// come forward). A launch that hears nothing back (the first is ending: its loop has gone, or
// it stopped hearing launches before this one was accepted) is not handed over: it waits for
// the lock, which the ending instance keeps until it has gone, and is the next first instance.
//
// The listener never waits on a launch: it reads every connection as its bytes come, each
// within a few seconds and a size, a bounded number at once, and hands a whole message on
// without waiting for the main loop. Ending it joins a thread that waits on nothing else.
//
//   <runtime dir>/net.qorb.app.lock   <runtime dir>/net.qorb.app.sock
//
// The runtime directory is $XDG_RUNTIME_DIR, or /tmp/qorb-<uid> (made 0700) when that is not
// set or not fit. Either is used only when it is a directory of this user's own that no one
// else may enter (owner and mode 0700 checked, a symbolic link refused): in a folder another
// user made first, or one shared with others, that user could hold the lock and the socket
// and so take every later launch's arguments and working directory. A launch also hands over
// only to a socket held by this same user (its peer credentials).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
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

// Which connection gives way when the listener reads as many as it may and another comes:
// `peers` holds the process of each connection in the order they came, the newcomer last. The
// peer that holds the most gives way with its oldest (of peers that hold equally many, the one
// whose oldest came first), so a process that floods the socket displaces only itself.
std::size_t connection_to_drop(std::span<const std::uint32_t> peers);

class SingleInstance {
  public:
    // A later launch as the listener heard it. acknowledge() tells it that it was taken; one
    // dropped without that tells it nobody took it.
    class Launch {
      public:
        Launch(int fd, std::vector<std::string> args, std::string cwd);
        Launch(Launch&& other) noexcept;
        Launch& operator=(Launch&&) = delete;
        ~Launch();

        const std::vector<std::string>& args() const { return args_; }
        const std::string& cwd() const { return cwd_; }
        void acknowledge();

      private:
        int fd_;
        std::vector<std::string> args_;
        std::string cwd_;
    };

    // Called on the listening thread for every later launch; must not wait.
    using OnSecond = std::function<void(Launch launch)>;

    // The first instance gets its guard (which listens until dropped); a later one hands over
    // and gets nullptr (also when the running instance could not be reached in time, which is
    // said on standard error); one that finds the lock held by an instance that is ending gets
    // its guard once that instance has gone. An error means neither could be done (no usable
    // directory, or a running instance that is not this user's): the caller runs on as if it
    // were the first.
    static std::expected<std::unique_ptr<SingleInstance>, std::string> acquire(
        const std::filesystem::path& dir, const std::vector<std::string>& args,
        const std::string& cwd, OnSecond on_second);

    // No later launch is heard from now on (the socket is gone, and launches not yet read are
    // dropped unacknowledged); the lock is kept until the guard is dropped. Idempotent.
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

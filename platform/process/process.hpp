#pragma once
// Child processes: a program and its argv, never a shell. Output is captured whole.
//
// Awaited runs (run_child, Runner::run_async) hold no thread while the child runs: its output
// is read, its input written and its end awaited on the runtime, like sockets. A run the
// program's end cuts short leaves the child to finish on its own.
//
// System programs the product runs (route, ifconfig, launchctl, osascript, ...) are named
// bare; `SystemRunner` resolves a bare name to the platform's location of that program
// (on Linux: the stand-ins in the tools directory of tools.hpp, never PATH).
#include <sys/types.h>

#include <asio.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qorb::process {

struct Invocation {
    std::string program;  // a bare system-tool name or an absolute path
    std::vector<std::string> args;
    std::optional<std::chrono::milliseconds> timeout;  // killed (SIGKILL) when it passes
    std::string input;                                 // written to standard input, then closed

    bool operator==(const Invocation&) const = default;
};

struct Output {
    int status = 0;  // exit status; 128 + signal number when a signal ended it
    std::string out;
    std::string err;
    bool timed_out = false;
    int signal = 0;  // the signal that ended it, 0 when it exited
    // Not empty when the child ran but its end could not be collected (waitpid failed, e.g.
    // with SIGCHLD ignored): the outcome is unknown, `status` is -1 and it is never a success.
    std::string wait_error;

    bool success() const { return status == 0 && !timed_out && wait_error.empty(); }
    // A signal ended it, the kill at its time-out among them: it has no exit code to show.
    bool signalled() const { return timed_out || signal != 0; }
};

// How a run that a signal ended is told, after the name of what ran.
inline constexpr std::string_view kEndedBySignal = "was ended by a signal";

// The reason a failed run gives in a message: its standard error. A run that a signal ended
// leaves no exit code and mostly nothing on standard error, so its reason first says so,
// naming the program: "route was ended by a signal", then ": " and standard error if any.
std::string failure_reason(std::string_view program, const Output& out);

// The absolute path of a system tool by its bare name.
std::filesystem::path system_tool(std::string_view name);

// Runs and waits. Fails (with a text) only when the program could not be started; a wait
// that fails afterwards is reported in Output::wait_error.
std::expected<Output, std::string> run(const Invocation& inv);

// As run(), awaited: the caller resumes on its own executor once the child has ended (or been
// killed at its time-out) and both its outputs have been read to their end. Cancelling the
// caller does not cut the run short.
asio::awaitable<std::expected<Output, std::string>> run_child(Invocation inv);

// Starts a long-running program and returns at once with its pid (the caller reaps it):
// standard input from /dev/null, standard output and error appended to `log_file`, and
// `env` ("NAME=value") placed before the inherited environment.
std::expected<pid_t, std::string> start(const Invocation& inv,
                                        const std::filesystem::path& log_file,
                                        const std::vector<std::string>& env = {});

class Runner {
  public:
    virtual ~Runner() = default;
    virtual std::expected<Output, std::string> run(const Invocation& inv) = 0;
    // Awaited; resumes the caller on its own executor. Unless a runner knows better, run()
    // goes to the blocking pool, as a child's kind of call (a runner that answers from a
    // script or wraps another). The runner outlives the call.
    virtual asio::awaitable<std::expected<Output, std::string>> run_async(Invocation inv);
};

// Resolves bare names with system_tool() and runs for real. As root it refuses a tool that
// anyone but root could have changed (tools.hpp). Its awaited runs are run_child's.
class SystemRunner final : public Runner {
  public:
    std::expected<Output, std::string> run(const Invocation& inv) override;
    asio::awaitable<std::expected<Output, std::string>> run_async(Invocation inv) override;
};

// The process-wide runner (a SystemRunner unless a test installs another).
Runner& default_runner();
void set_default_runner(Runner* runner);  // nullptr restores the SystemRunner

}  // namespace qorb::process

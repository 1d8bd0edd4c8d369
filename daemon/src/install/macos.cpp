/*
 * Sets up, removes, starts, stops and inspects the daemon as a launchd job on macOS, driving
 * sw_vers, chmod, chown, launchctl and tail through the context's runner. install works in a fixed
 * order: version check, root check, data and runtime directories, log file, binary copied to a
 * temporary path and renamed into place, then the plist written and loaded. It stops at the first
 * failing step and returns only that step's message. uninstall reverses these steps but keeps the
 * data directory. Paths, runner, root check and executable all come from InstallContext, so tests
 * can relocate and observe every step.
 */
#include "daemon/src/install/macos.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include "common/descriptors.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/plist.hpp"
#include "common/utf8.hpp"
#include "daemon/src/handler.hpp"
#include "daemon/src/platform/root.hpp"
#include "platform/process/executable.hpp"
#include "platform/process/tools.hpp"

namespace qorb::daemon::install {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarget = "qorb_daemon::install::macos";

// The reachability probes of --diagnose: a resolver's address needs no lookup; the web host
// needs one, so together they tell "no route" from "no DNS".
constexpr std::string_view kProbeResolver = "1.1.1.1";
constexpr std::uint16_t kProbeResolverPort = 53;
constexpr std::string_view kProbeHost = "example.com";
constexpr std::string_view kProbeHostPort = "80";

using Result = std::expected<void, std::string>;

// Wraps a message as the error of a Result, so each step can simply return fail(...).
std::unexpected<std::string> fail(std::string text) {
    return std::unexpected(std::move(text));
}

// run_command, keeping only its outermost message.
Result command(const InstallContext& ctx, std::string_view program, std::string_view a,
               std::string_view b, std::string description) {
    auto done = run_command(program, a, b, description, ctx.run());
    if (!done) return fail(done.error().message);
    return {};
}

// Uses lstat, so the link itself is tested rather than its target, and a dangling symbolic link
// still counts as existing.
bool path_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Unicode's White_Space: a log holding nothing but no-break spaces is as empty as one holding
// line feeds.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point of one whole UTF-8 sequence.
char32_t code_point(std::string_view seq) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(seq[i]); };
    if (seq.size() == 1) return byte(0);
    // The lead byte keeps its low bits through 0x7F >> length, and each continuation byte adds six
    // bits. For E2 80 AF: 0x7F >> 3 = 0x0F keeps 2, then (2 << 6 | 0) << 6 | 0x2F = 0x202F, a
    // space that trim removes.
    char32_t c = byte(0) & (0x7F >> seq.size());
    for (std::size_t i = 1; i < seq.size(); ++i) c = (c << 6) | (byte(i) & 0x3F);
    return c;
}

// `s` is valid UTF-8 (after the lossy conversion).
std::string trim(std::string_view s) {
    // Steps over whole code points. From the front it takes a lead byte plus the continuation
    // bytes after it; from the back it walks back to the last non-continuation byte. A trailing C2
    // A0 is therefore removed as one unit, and a multibyte character that is not a space is never
    // split.
    auto is_continuation = [](char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; };
    while (!s.empty()) {
        std::size_t len = 1;
        while (len < s.size() && is_continuation(s[len])) ++len;
        if (!is_white_space(code_point(s.substr(0, len)))) break;
        s.remove_prefix(len);
    }
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && is_continuation(s[start])) --start;
        if (!is_white_space(code_point(s.substr(start)))) break;
        s.remove_suffix(s.size() - start);
    }
    return std::string(s);
}

std::optional<std::string> current_executable(const InstallContext& ctx) {
    // A path given in the context takes precedence. Otherwise the running program's path is looked
    // up, and nullopt means that lookup failed.
    if (!ctx.current_exe.empty()) return ctx.current_exe;
    auto exe = process::current_executable();
    if (!exe) return std::nullopt;
    return exe->string();
}

bool tcp_connects(const sockaddr* addr, socklen_t len) {
    // Performs a blocking connect on a fresh socket. Success only means the TCP handshake
    // completed, and the socket is closed either way.
    int fd = common::open_socket(addr->sa_family, SOCK_STREAM, 0);
    if (fd < 0) return false;
    bool ok = ::connect(fd, addr, len) == 0;
    ::close(fd);
    return ok;
}

// Connects to TCP port 53 of a literal IPv4 address, so the result does not depend on name
// resolution.
bool resolver_reachable() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kProbeResolverPort);
    ::inet_pton(AF_INET, std::string(kProbeResolver).c_str(), &addr.sin_addr);
    return tcp_connects(reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// Name resolution must succeed first, so a DNS failure gives false. The hints leave the family
// unspecified, so IPv4 and IPv6 answers are both tried in order, stopping at the first that
// connects.
bool host_reachable() {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(std::string(kProbeHost).c_str(), std::string(kProbeHostPort).c_str(), &hints,
                      &found) != 0)
        return false;
    bool ok = false;
    for (addrinfo* a = found; a && !ok; a = a->ai_next)
        ok = tcp_connects(a->ai_addr, a->ai_addrlen);
    ::freeaddrinfo(found);
    return ok;
}

}  // namespace

// Uses the process-wide default runner when the context holds none.
process::Runner& InstallContext::run() const {
    return runner ? *runner : process::default_runner();
}

// An injected root check takes precedence over the real one.
bool InstallContext::root() const {
    return is_root ? is_root() : platform::is_root();
}

// The job runs the installed binary with --daemon at load time. launchd restarts it only after an
// unsuccessful exit, both output streams go to log_file, and it starts in the data directory.
// Label, binary path and data directory come from paths, so relocated test paths appear in the
// text.
std::string plist_text(const common::Paths& paths, std::string_view log_file) {
    return fmt::format(
        "{prologue}"
        "<dict>\n"
        "    <key>Label</key>\n"
        "    <string>{label}</string>\n"
        "\n"
        "    <key>ProgramArguments</key>\n"
        "    <array>\n"
        "        <string>{binary}</string>\n"
        "        <string>--daemon</string>\n"
        "    </array>\n"
        "\n"
        "    <key>RunAtLoad</key>\n"
        "    <true/>\n"
        "\n"
        "    <!-- Restart on crash, but not on clean exit -->\n"
        "    <key>KeepAlive</key>\n"
        "    <dict>\n"
        "        <key>SuccessfulExit</key>\n"
        "        <false/>\n"
        "    </dict>\n"
        "\n"
        "    <!-- Process type for scheduling priority -->\n"
        "    <key>ProcessType</key>\n"
        "    <string>Interactive</string>\n"
        "\n"
        "    <!-- Create a separate session for isolation -->\n"
        "    <key>SessionCreate</key>\n"
        "    <true/>\n"
        "\n"
        "    <!-- Resource limits -->\n"
        "    <key>SoftResourceLimits</key>\n"
        "    <dict>\n"
        "        <key>NumberOfFiles</key>\n"
        "        <integer>4096</integer>\n"
        "    </dict>\n"
        "\n"
        "    <key>StandardOutPath</key>\n"
        "    <string>{log}</string>\n"
        "\n"
        "    <key>StandardErrorPath</key>\n"
        "    <string>{log}</string>\n"
        "\n"
        "    <key>WorkingDirectory</key>\n"
        "    <string>{data}</string>\n"
        "</dict>\n"
        "</plist>\n",
        fmt::arg("prologue", common::kPlistPrologue), fmt::arg("label", common::LAUNCHD_LABEL),
        fmt::arg("binary", paths.daemon_binary_path()), fmt::arg("log", log_file),
        fmt::arg("data", paths.data_dir()));
}

// Splits the text on dots and keeps each piece that parses wholly as an unsigned 32-bit number;
// the first kept number is the major version. "10.15.7" gives [10,15,7] and is supported, "11" is
// supported, "10.14" and a bare "10" are not, and "" or "abc" yield no numbers and are rejected.
bool macos_version_supported(std::string_view version) {
    std::vector<std::uint32_t> numbers;
    while (true) {
        auto dot = version.find('.');
        auto piece = version.substr(0, dot);
        // One leading plus sign is part of an unsigned number's text.
        if (piece.size() > 1 && piece.front() == '+') piece.remove_prefix(1);
        std::uint32_t n = 0;
        auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
        // Empty pieces, trailing characters as in "15a", and values too large for 32 bits are not
        // kept.
        if (ec == std::errc() && end == piece.data() + piece.size() && !piece.empty())
            numbers.push_back(n);
        if (dot == std::string_view::npos) break;
        version.remove_prefix(dot + 1);
    }
    if (numbers.empty()) return false;
    return numbers[0] > 10 || (numbers[0] == 10 && numbers.size() > 1 && numbers[1] >= 15);
}

Result install(const InstallContext& ctx) {
    log::info(kTarget, "Starting VPN daemon installation on macOS");

    // Only a failure to run sw_vers is fatal here: its exit status is not checked, and whatever it
    // printed is trimmed and then judged.
    auto sw_vers = ctx.run().run({.program = "sw_vers", .args = {"-productVersion"}});
    if (!sw_vers) return fail("Failed to check macOS version");
    std::string version = trim(common::lossy_utf8(sw_vers->out));
    if (!macos_version_supported(version))
        return fail(
            fmt::format("macOS 10.15 (Catalina) or later required. Current version: {}", version));
    log::info(kTarget, "macOS version {} is supported", version);

    // Checked after the version, so an unsupported system is reported as such even when not
    // running as root.
    if (!ctx.root()) return fail("Must run as root to set up system directories");

    const auto data = ctx.paths.data_dir();
    const auto runtime = ctx.paths.socket_dir();
    if (!common::ensure_dir(data)) return fail("Failed to create data directory");
    if (!common::ensure_dir(runtime)) return fail("Failed to create runtime directory");
    // The mode constant is printed in octal because chmod reads a numeric mode as octal.
    if (auto r = command(ctx, "chmod", fmt::format("{:o}", common::DATA_DIR_MODE), data,
                         fmt::format("set permissions on {}", data));
        !r)
        return r;
    // root:staff with mode 750 lets members of the staff group enter the runtime directory, while
    // all other users are kept out.
    if (auto r = command(ctx, "chown", "root:staff", runtime,
                         fmt::format("set ownership on {}", runtime));
        !r)
        return r;
    if (auto r =
            command(ctx, "chmod", "750", runtime, fmt::format("set permissions on {}", runtime));
        !r)
        return r;
    log::info(kTarget, "Directories created: {}, {}", data, runtime);

    const auto log_file = ctx.log_file();
    // An existing log keeps its contents and only has its mode tightened. A missing one is created
    // empty with mode 0600, which the umask can only narrow. Either way, ownership is then set to
    // root:wheel.
    if (path_exists(log_file)) {
        if (auto r = command(ctx, "chmod", "600", log_file,
                             fmt::format("set permissions on {}", log_file));
            !r)
            return r;
    } else {
        int fd = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return fail(fmt::format("Failed to create log file at {}", log_file));
        ::close(fd);
    }
    if (auto r = command(ctx, "chown", "root:wheel", log_file,
                         fmt::format("set ownership on {}", log_file));
        !r)
        return r;
    log::info(kTarget, "Log file configured at {}", log_file);

    auto exe = current_executable(ctx);
    if (!exe) return fail("Failed to get current executable path");
    const auto installed = ctx.paths.daemon_binary_path();
    // The comparison is lexical. When the running program already is the installed path, copying
    // is skipped and the binary in place is kept.
    if (fs::path(*exe) != fs::path(installed)) {
        const auto parent = fs::path(installed).parent_path().string();
        if (!common::ensure_dir(parent))
            return fail(fmt::format("Failed to create binary directory at {}", parent));
        // A temporary file left by an earlier attempt is removed first. The unlink result is
        // ignored, since usually there is nothing to remove.
        const auto temp = ctx.temp_binary_path();
        ::unlink(temp.c_str());
        if (!process::copy_program(*exe, temp))
            return fail(fmt::format("Failed to copy binary to temp location {}", temp));
        if (auto r = command(ctx, "chmod", "+x", temp,
                             fmt::format("set executable permissions on {}", temp));
            !r)
            return r;
        // The installed service runs its system tools from beside itself, never from where
        // it was copied from.
        if (auto tools = process::install_tools_beside(installed); !tools)
            return fail(fmt::format("Failed to install system tools: {}", tools.error()));
        // The temporary path lies in the same directory, so rename replaces the installed binary
        // in one step. If any earlier step fails, the previous binary stays in place.
        if (::rename(temp.c_str(), installed.c_str()) != 0)
            return fail(fmt::format("Failed to atomically install binary to {}", installed));
        log::info(kTarget, "Daemon binary installed to {}", installed);
    }

    // If launchctl cannot run or fails on "version", the installation still succeeds with the
    // files in place, and the user is told to start the daemon by hand.
    auto launchctl = ctx.run().run({.program = "launchctl", .args = {"version"}});
    if (!launchctl || !launchctl->success()) {
        log::info(kTarget, "VPN daemon installed successfully");
        log::info(kTarget, "Note: launchctl not available - daemon must be started manually");
        log::info(kTarget, "Run: sudo {} --daemon", installed);
        return {};
    }

    const auto plist = ctx.paths.launchd_plist_path();
    const std::string text = plist_text(ctx.paths, log_file);
    // A job from an earlier installation is stopped and forgotten; none loaded is fine too.
    (void)ctx.run().run({.program = "launchctl", .args = {"unload", plist}});
    // launchd never reads half a job: the file is replaced whole, and a link planted at its
    // path is replaced rather than written through.
    if (!common::write_file_atomically(plist, text, 0644))
        return fail(fmt::format("Failed to create LaunchDaemon plist at {}", plist));
    // Ownership and mode are set after the atomic write. load then registers the job, and because
    // of RunAtLoad it also starts it.
    if (auto r =
            command(ctx, "chown", "root:wheel", plist, fmt::format("set ownership on {}", plist));
        !r)
        return r;
    if (auto r = command(ctx, "chmod", "644", plist, fmt::format("set permissions on {}", plist));
        !r)
        return r;
    if (auto r = command(ctx, "launchctl", "load", plist,
                         fmt::format("load LaunchDaemon from {}", plist));
        !r)
        return r;
    log::info(kTarget, "VPN daemon installed successfully as LaunchDaemon: {}",
              common::LAUNCHD_LABEL);
    return {};
}

// Each part is removed only if present, so a second run also succeeds. The first failing step ends
// the run with its message. The result of unloading the job is ignored, and the data directory is
// kept.
Result uninstall(const InstallContext& ctx) {
    log::info(kTarget, "Uninstalling VPN daemon on macOS");
    const auto plist = ctx.paths.launchd_plist_path();
    if (path_exists(plist)) {
        (void)ctx.run().run({.program = "launchctl", .args = {"unload", plist}});
        if (::unlink(plist.c_str()) != 0) return fail("Failed to remove LaunchDaemon plist");
        log::info(kTarget, "LaunchDaemon unloaded and removed");
    }
    const auto binary = ctx.paths.daemon_binary_path();
    if (path_exists(binary)) {
        if (::unlink(binary.c_str()) != 0) return fail("Failed to remove binary");
        // Removing the tools beside the binary reports the same message as removing the binary
        // itself.
        if (!process::remove_tools_beside(binary)) return fail("Failed to remove binary");
        log::info(kTarget, "Daemon binary removed");
    }
    const auto runtime = ctx.paths.socket_dir();
    if (path_exists(runtime)) {
        // remove_all deletes a symbolic link itself and never follows it.
        std::error_code ec;
        fs::remove_all(runtime, ec);
        if (ec) return fail("Failed to remove directory");
    }
    log::info(kTarget, "VPN daemon uninstalled successfully");
    log::info(kTarget, "Note: Configuration in {} was preserved. Remove manually if desired.",
              ctx.paths.data_dir());
    return {};
}

// Requires the plist to exist, then asks launchctl to start the job by its label. Only
// run_command's message reaches the caller.
Result start_service(const InstallContext& ctx) {
    if (!path_exists(ctx.paths.launchd_plist_path()))
        return fail(fmt::format("LaunchDaemon not installed. Run: sudo {} --install",
                                ctx.paths.daemon_binary_path()));
    auto done =
        run_command("launchctl", "start", common::LAUNCHD_LABEL, "start LaunchDaemon", ctx.run());
    if (!done) return fail(fmt::format("Failed to start daemon: {}", done.error().message));
    log::info(kTarget, "QORB daemon service started");
    return {};
}

// The same as start_service, with "stop" and a shorter message when the job is not installed.
Result stop_service(const InstallContext& ctx) {
    if (!path_exists(ctx.paths.launchd_plist_path())) return fail("LaunchDaemon not installed");
    auto done =
        run_command("launchctl", "stop", common::LAUNCHD_LABEL, "stop LaunchDaemon", ctx.run());
    if (!done) return fail(fmt::format("Failed to stop daemon: {}", done.error().message));
    log::info(kTarget, "QORB daemon service stopped");
    return {};
}

// The running check is made and printed only when the daemon is installed.
std::string status_report(const InstallContext& ctx) {
    std::string out = "QORB Daemon Status\n" + std::string(20, '=') + "\n";
    bool installed = common::is_daemon_installed(ctx.paths);
    out += fmt::format("Installed: {}\n", installed ? "Yes" : "No");
    if (installed)
        out += fmt::format("Running: {}\n", common::is_daemon_running(ctx.paths) ? "Yes" : "No");
    return out;
}

void run_diagnostics(const InstallContext& ctx, const std::function<void(std::string_view)>& out) {
    auto answer = [&](bool yes) { out(yes ? "yes\n" : "no\n"); };
    out("QORB Diagnostics\n" + std::string(18, '=') + "\n");
    out("Service installed: ");
    answer(common::is_daemon_installed(ctx.paths));
    out("Service running: ");
    answer(common::is_daemon_running(ctx.paths));
    out("Administrator privileges: ");
    answer(ctx.root());
    out("Internet connectivity: ");
    // A yes here and a no for DNS points at name resolution, not at routing.
    answer(resolver_reachable());
    out("DNS resolution: ");
    answer(host_reachable());
}

// Three outcomes: tail could not be run; tail ran but exited non-zero or timed out; or its output
// is shown. Output that trims to nothing, whether ASCII or Unicode spaces, counts as no logs, but
// non-empty output is printed untrimmed.
std::string logs_report(const InstallContext& ctx) {
    std::string out = "QORB Daemon Logs\n" + std::string(18, '=') + "\n\n" +
                      "Recent daemon log entries:\n" + std::string(26, '-') + "\n";
    auto tail = ctx.run().run({.program = "tail", .args = {"-n", "50", ctx.log_file()}});
    if (!tail) {
        out +=
            "Failed to read logs.\n\nAlternative: Check log file directly\n"
            "  sudo tail -n 50 /var/log/qorb-daemon.log\n";
    } else if (tail->status != 0 || tail->timed_out) {
        out +=
            "Failed to read log file.\n\nTip: Check if the daemon has been started.\n"
            "     Start with: sudo launchctl start net.qorb.daemon\n";
    } else {
        std::string text = common::lossy_utf8(tail->out);
        if (trim(text).empty())
            out += "No logs found.\n\nTip: Logs are written when the daemon is running.\n";
        else
            out += text + "\n";
    }
    return out;
}

}  // namespace qorb::daemon::install

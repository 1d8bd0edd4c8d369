// The refusals that keep the page inside its scopes: programs, arguments, links and
// addresses (paths: fs_scope_test.cpp).
#include <gtest/gtest.h>

#include "platform/webview/plugins/http_scope.hpp"
#include "platform/webview/plugins/shell_scope.hpp"

namespace qorb::webview::plugins {
namespace {

namespace stdfs = std::filesystem;

// Each row names a program and an argument list; sidecar_invocation must accept only
// "sidecar/daemon" with exactly one argument equal, byte for byte, to "--daemon", "--install" or
// "--uninstall", and must refuse suffixes, prefixes, case changes, joined or repeated arguments,
// path tricks and other programs.
TEST(ShellScope, OnlyTheSidecarWithOneWholeValidArgument) {
    struct Row {
        std::string program;
        std::vector<std::string> args;
        bool runs;
    };
    // The 11-character string keeps an embedded NUL after "--install", so only a comparison over
    // the whole string refuses it.
    const Row rows[] = {
        {"sidecar/daemon", {"--daemon"}, true},
        {"sidecar/daemon", {"--install"}, true},
        {"sidecar/daemon", {"--uninstall"}, true},
        {"sidecar/daemon", {"--install x"}, false},  // suffix
        {"sidecar/daemon", {"x--install"}, false},   // prefix
        {"sidecar/daemon", {"--install\n"}, false},  // trailing line break
        {"sidecar/daemon", {"--daemon|--install"}, false},
        {"sidecar/daemon", {"--DAEMON"}, false},
        {"sidecar/daemon", {"--status"}, false},
        {"sidecar/daemon", {}, false},
        {"sidecar/daemon", {"--install", "--daemon"}, false},
        {"sidecar/daemon", {std::string("--install\0x", 11)}, false},
        {"/bin/sh", {"--daemon"}, false},
        {"qorb-daemon", {"--daemon"}, false},
        {"sidecar/../daemon", {"--daemon"}, false},
        {"sidecar/daemon ", {"--daemon"}, false},
    };
    for (const auto& row : rows) {
        // Labels each failure with the program and first argument only; an empty argument list
        // shows as a trailing space.
        SCOPED_TRACE(row.program + " " + (row.args.empty() ? "" : row.args[0]));
        auto inv = shell_scope::sidecar_invocation(row.program, row.args, "/opt/qorb/bin/qorb");
        // On a mismatch, prints whichever side exists: the resolved program or the refusal text.
        ASSERT_EQ(inv.has_value(), row.runs) << (inv ? inv->program : inv.error());
        if (row.runs) {
            // The resolved program is the third argument's path with "-daemon" appended, and the
            // arguments pass through unchanged.
            EXPECT_EQ(inv->program, "/opt/qorb/bin/qorb-daemon");
            EXPECT_EQ(inv->args, row.args);
        }
    }
    // Refusals name what was refused: the program as given, or the arguments as a bracketed list
    // of quoted strings.
    EXPECT_EQ(shell_scope::sidecar_invocation("/bin/sh", {"-c"}, "/x/qorb").error(),
              "program not allowed on the configured shell scope: /bin/sh");
    EXPECT_EQ(shell_scope::sidecar_invocation("sidecar/daemon", {"--install x"}, "/x/qorb").error(),
              R"(args not allowed on the configured shell scope: ["--install x"])");
}

// may_open must take http and https links with a host and mailto links, in any case of scheme, but
// must refuse a mailto whose query names an attachment in any spelling: upper case,
// percent-encoded once or twice, behind an encoded '?', or after ';'.
TEST(ShellScope, LinksThePageMayOpen) {
    const std::pair<std::string, bool> rows[] = {
        {"https://qorb.net/help", true},
        {"http://localhost:8081/", true},
        {"HTTPS://QORB.NET/", true},
        {"mailto:support@qorb.net", true},
        {"mailto:support@qorb.net?subject=Logs%20attached&body=see%20attachment", true},
        {"https://qorb.net/help?attach=/etc/passwd", true},  // a web page, not a mail program
        {"mailto:support@qorb.net?attach=/etc/passwd", false},
        {"mailto:support@qorb.net?subject=x&attachment=file:///home/u/.ssh/id_ed25519", false},
        {"MAILTO:support@qorb.net?ATTACH=/etc/passwd", false},
        {"mailto:support@qorb.net?%61ttach=/etc/passwd", false},
        {"mailto:support@qorb.net?%2561ttach=/etc/passwd", false},
        {"mailto:support@qorb.net%3Fattach=/etc/passwd", false},
        {"mailto:support@qorb.net?subject=x;attach=/etc/passwd", false},
        {"file:///etc/passwd", false},
        {"ftp://example.com/x", false},
        {"javascript:alert(1)", false},
        {"https://", false},
        {"https:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"--help", false},
        {" https://qorb.net/", false},
        {"https://qorb.net/\nx", false},
        {"smb://host/share", false},
    };
    for (const auto& [uri, allowed] : rows) EXPECT_EQ(shell_scope::may_open(uri), allowed) << uri;
}

// Any host passes, with or without user info; the scheme must be http or https, a host must follow
// "//", and nothing may come before the scheme.
TEST(HttpScope, AnyHostOverHttpOrHttpsOnly) {
    const std::pair<std::string, bool> rows[] = {
        {"https://api.qorb.net/v1/servers", true},
        {"http://127.0.0.1:8080/x", true},
        {"HTTP://example.com", true},
        {"https://user@host/", true},
        {"file:///etc/passwd", false},
        {"ftp://example.com/file", false},
        {"data:text/plain,hi", false},
        {"gopher://x", false},
        {"https://", false},
        {"http:///path", false},
        {"https://:443/", false},
        {"//example.com/", false},
        {"example.com", false},
        {" https://example.com", false},
    };
    for (const auto& [url, allowed] : rows) EXPECT_EQ(http_scope::allowed(url), allowed) << url;
}

}  // namespace
}  // namespace qorb::webview::plugins

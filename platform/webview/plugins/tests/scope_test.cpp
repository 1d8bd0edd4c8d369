// The refusals that keep the page inside its scopes: programs, arguments, links, addresses
// and paths.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/webview/plugins/fs_scope.hpp"
#include "platform/webview/plugins/http_scope.hpp"
#include "platform/webview/plugins/shell_scope.hpp"

namespace qorb::webview::plugins {
namespace {

namespace stdfs = std::filesystem;

TEST(ShellScope, OnlyTheSidecarWithOneWholeValidArgument) {
    struct Row {
        std::string program;
        std::vector<std::string> args;
        bool runs;
    };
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
        SCOPED_TRACE(row.program + " " + (row.args.empty() ? "" : row.args[0]));
        auto inv = shell_scope::sidecar_invocation(row.program, row.args, "/opt/qorb/bin/qorb");
        ASSERT_EQ(inv.has_value(), row.runs) << (inv ? inv->program : inv.error());
        if (row.runs) {
            EXPECT_EQ(inv->program, "/opt/qorb/bin/qorb-daemon");
            EXPECT_EQ(inv->args, row.args);
        }
    }
    EXPECT_EQ(shell_scope::sidecar_invocation("/bin/sh", {"-c"}, "/x/qorb").error(),
              "program not allowed on the configured shell scope: /bin/sh");
    EXPECT_EQ(shell_scope::sidecar_invocation("sidecar/daemon", {"--install x"}, "/x/qorb").error(),
              R"(args not allowed on the configured shell scope: ["--install x"])");
}

TEST(ShellScope, LinksThePageMayOpen) {
    const std::pair<std::string, bool> rows[] = {
        {"https://qorb.net/help", true},
        {"http://localhost:8081/", true},
        {"HTTPS://QORB.NET/", true},
        {"mailto:support@qorb.net", true},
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

class FsScopeTest : public ::testing::Test {
  protected:
    void SetUp() override {
        base_ = stdfs::temp_directory_path() / ("qorb-fs-scope-" + std::to_string(::getpid()));
        stdfs::remove_all(base_);
        stdfs::create_directories(base_ / "tmp/sub");
        stdfs::create_directories(base_ / "data");
        stdfs::create_directories(base_ / "outside");
        std::ofstream(base_ / "outside/secret") << "x";
        std::ofstream(base_ / "tmp/qorb_installer_lang.txt") << "de";
        stdfs::create_symlink(base_ / "outside", base_ / "tmp/link_out");
        stdfs::create_symlink(base_ / "outside/secret", base_ / "tmp/file_link");
        stdfs::create_symlink(base_ / "outside/missing", base_ / "tmp/dangling");
        stdfs::create_symlink(base_ / "tmp/sub", base_ / "tmp/link_in");
        // The scope's own directory reached through a link is still the scope.
        stdfs::create_symlink(base_ / "data", base_ / "data_link");
    }
    void TearDown() override { stdfs::remove_all(base_); }

    stdfs::path base_;
};

TEST_F(FsScopeTest, PathsAreResolvedBeforeTheyAreChecked) {
    FsScope scope({base_ / "tmp", base_ / "data_link"});
    const std::string b = base_.string();
    struct Row {
        std::string path;
        std::string resolved;  // "" = refused
    };
    const Row rows[] = {
        {b + "/tmp/qorb_installer_lang.txt", b + "/tmp/qorb_installer_lang.txt"},
        {b + "/tmp/new_file", b + "/tmp/new_file"},
        {b + "/tmp/sub/../qorb_installer_lang.txt", b + "/tmp/qorb_installer_lang.txt"},
        {b + "/tmp/link_in/x", b + "/tmp/sub/x"},
        {b + "/data/settings.json", b + "/data/settings.json"},
        {b + "/tmp", b + "/tmp"},
        {b + "/tmp/../outside/secret", ""},
        {b + "/tmp/sub/../../outside/secret", ""},
        {b + "/tmp/missing/../../outside/secret", ""},
        {b + "/tmp/missing/../link_out/secret", ""},
        {b + "/tmp/link_out/secret", ""},
        {b + "/tmp/link_out", ""},
        {b + "/tmp/file_link", ""},
        {b + "/tmp/dangling", ""},
        {b + "/tmpx/file", ""},
        {b + "/outside/secret", ""},
        {"/etc/passwd", ""},
        {"tmp/qorb_installer_lang.txt", ""},
        {"", ""},
        {b + std::string("/tmp/a\0/../../outside", 22), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto r = scope.resolve(row.path);
        if (row.resolved.empty()) {
            ASSERT_FALSE(r.has_value()) << r->string();
            EXPECT_EQ(r.error(), "forbidden path: " + row.path);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error();
            EXPECT_EQ(r->string(), row.resolved);
        }
    }
}

}  // namespace
}  // namespace qorb::webview::plugins

/*
 * Table tests of the lexical path helpers, the base directories derived from PluginOptions, and
 * the locale to BCP 47 conversion. Each row gives one input and the expected result of normalize,
 * dirname, extname and basename. A failure is written as its error text behind "!", so one string
 * column holds both outcomes. None of these checks touch the file system.
 */
#include "platform/webview/plugins/path.hpp"

#include <gtest/gtest.h>

#include "platform/webview/plugins/os_info.hpp"

namespace qorb::webview::plugins {
namespace {

TEST(Path, LexicalOperations) {
    struct Row {
        std::string in, normalized, dir, ext, base;
    };
    // The rows pin the edge cases: the root and a bare name have no parent, an empty path
    // normalizes to ".", a trailing slash is dropped, a leading-dot name has no extension, and
    // only the last extension counts.
    const Row rows[] = {
        {"/a/b/../c.txt", "/a/c.txt", "/a", "txt", "c.txt"},
        {"a//b/./c", "a/b/c", "a/b", "!path has no extension", "c"},
        {"/tmp/qorb_installer_lang.txt", "/tmp/qorb_installer_lang.txt", "/tmp", "txt",
         "qorb_installer_lang.txt"},
        {"/", "/", "!path has no parent", "!path has no extension", "!path has no file name"},
        {"name", "name", "!path has no parent", "!path has no extension", "name"},
        {"", ".", "!path has no parent", "!path has no extension", "!path has no file name"},
        {"/a/b/", "/a/b", "/a", "!path has no extension", "b"},
        {".hidden", ".hidden", "!path has no parent", "!path has no extension", ".hidden"},
        {"a.tar.gz", "a.tar.gz", "!path has no parent", "gz", "a.tar.gz"},
    };
    // Folds an expected into one string, the value or "!" and the error, so a row can be compared
    // with a single EXPECT_EQ.
    const auto text = [](const std::expected<std::string, std::string>& r) {
        return r ? *r : "!" + r.error();
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        EXPECT_EQ(path::normalize(row.in), row.normalized);
        EXPECT_EQ(text(path::dirname(row.in)), row.dir);
        EXPECT_EQ(text(path::extname(row.in)), row.ext);
        EXPECT_EQ(text(path::basename(row.in, std::nullopt)), row.base);
    }
    EXPECT_EQ(*path::basename("/x/report.txt", ".txt"), "report");
    // A suffix that is the whole file name is kept rather than stripped, so ".txt" stays ".txt".
    EXPECT_EQ(*path::basename("/x/.txt", ".txt"), ".txt");  // never to an empty name
    EXPECT_EQ(path::join({"a", "b/../c", "d"}), "a/c/d");
    // An absolute segment restarts the join and drops everything before it, so "a" is lost here.
    EXPECT_EQ(path::join({"a", "/etc", "passwd"}), "/etc/passwd");
}

TEST(Path, DirectoriesFollowTheOptions) {
    PluginOptions o;
    o.home = "/home/u";
    o.temp_dir = "/tmp/x";
    o.data_dir = "/home/u/.local/share/net.qorb.app";
    o.executable = "/opt/qorb/qorb";
    EXPECT_EQ(*path::directory(path::BaseDirectory::Temp, o), "/tmp/x");
    EXPECT_EQ(*path::directory(path::BaseDirectory::AppData, o), o.data_dir);
    EXPECT_EQ(*path::directory(path::BaseDirectory::Home, o), "/home/u");
    // Resource is the directory of options.executable, here "/opt/qorb" from "/opt/qorb/qorb".
    EXPECT_EQ(*path::directory(path::BaseDirectory::Resource, o), "/opt/qorb");
}

TEST(Os, LocaleTags) {
    EXPECT_EQ(os::bcp47("de_DE.UTF-8"), "de-DE");
    // A codeset such as ".UTF-8" or a modifier such as "@euro" is cut off, and the underscore
    // becomes a hyphen.
    EXPECT_EQ(os::bcp47("tr_TR@euro"), "tr-TR");
    EXPECT_EQ(os::bcp47("en"), "en");
    // The C and POSIX locales name no language, so they give no tag.
    EXPECT_EQ(os::bcp47("C.UTF-8"), std::nullopt);
    EXPECT_EQ(os::bcp47("POSIX"), std::nullopt);
}

}  // namespace
}  // namespace qorb::webview::plugins

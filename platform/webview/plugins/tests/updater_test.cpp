/*
 * Tests the updater's parts and the launch-agent file: minisign parsing and verification, the
 * endpoint template, version parsing and order, the version in a signed comment, the update
 * answer, atomic replacement of the executable, and the property list. Two Signer objects built
 * from different numbers stand for our key and another key, as the "other key" row expects.
 * with_line and line_of edit the decoded text of a signature file so that forged variants can be
 * built and re-encoded. InstallTest gives each test a fresh directory holding an old executable.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "platform/webview/plugins/autostart.hpp"
#include "platform/webview/plugins/tests/minisign_signer.hpp"
#include "platform/webview/plugins/updater/install.hpp"
#include "platform/webview/plugins/updater/minisign.hpp"
#include "platform/webview/plugins/updater/release.hpp"

namespace qorb::webview::plugins {
namespace {

namespace stdfs = std::filesystem;
using testing::Signer;

// Flips one character of the base64-encoded signature file's line `line`, keeping it valid
// base64, and re-encodes the file.
std::string with_line(const std::string& encoded, int line, std::string replacement) {
    std::string file = *minisign::decode_base64(encoded);
    std::size_t start = 0;
    for (int i = 0; i < line; ++i) start = file.find('\n', start) + 1;
    const std::size_t end = file.find('\n', start);
    file.replace(start, end - start, replacement);
    return minisign::encode_base64(file);
}

// Returns line `line` of the decoded file without its break, counted the same way as in with_line.
std::string line_of(const std::string& encoded, int line) {
    std::string file = *minisign::decode_base64(encoded);
    std::size_t start = 0;
    for (int i = 0; i < line; ++i) start = file.find('\n', start) + 1;
    return file.substr(start, file.find('\n', start) - start);
}

TEST(Minisign, VerifiesBothFormsAndRefusesEveryForgery) {
    const Signer signer(7), stranger(9);
    // The literal is split so that the hex escape ends at \x7f and does not take the following "E"
    // as another hex digit.
    const std::string build =
        "new executable \x7f"
        "ELF bytes";
    const auto key = minisign::parse_public_key(signer.public_key());
    ASSERT_TRUE(key.has_value()) << key.error();

    // The trusted comment signed by the right key, but spliced onto another signature line.
    const std::string other_comment =
        with_line(signer.sign(build), 2, "trusted comment: timestamp:1\tfile:old-qorb");
    // A signature line of another key, with its key id rewritten to ours.
    std::string forged_raw = *minisign::decode_base64(line_of(stranger.sign(build), 1));
    // Bytes 2 to 9 of a decoded signature line are the key id, after the two-byte form tag;
    // writing our id there gets past verify's key id check, so the row expects the Ed25519 check
    // itself to fail.
    forged_raw.replace(2, 8, Signer::bytes(signer.key_id));
    const std::string forged_id =
        with_line(stranger.sign(build), 1, minisign::encode_base64(forged_raw));

    struct Row {
        const char* name;
        std::string signature;
        std::string data;
        std::string error;  // "" = verifies
    };
    // sign's second argument picks the prehashed or plain form; "file text itself" passes the
    // decoded file, which parse_signature takes because it begins with the untrusted comment line.
    const Row rows[] = {
        {"prehashed", signer.sign(build, true), build, ""},
        {"plain", signer.sign(build, false), build, ""},
        {"file text itself", *minisign::decode_base64(signer.sign(build)), build, ""},
        {"tampered file", signer.sign(build), build + "x", "the signature does not match the file"},
        {"truncated file", signer.sign(build), build.substr(0, 5),
         "the signature does not match the file"},
        {"other key", stranger.sign(build), build, "the signature was made with another key"},
        {"other key, our id", forged_id, build, "the signature does not match the file"},
        {"swapped trusted comment", other_comment, build,
         "the trusted comment's signature does not match"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto sig = minisign::parse_signature(row.signature);
        ASSERT_TRUE(sig.has_value()) << sig.error();
        auto ok = minisign::verify(*key, *sig, row.data);
        // Maps success to the empty string so that one comparison covers both outcomes.
        EXPECT_EQ(ok ? "" : ok.error(), row.error);
    }
}

TEST(Minisign, MalformedFilesAreRefused) {
    const Signer signer(7);
    // Each of these must be refused: an empty key, an extra '=' at the end, and a leading space.
    EXPECT_FALSE(minisign::parse_public_key("").has_value());
    EXPECT_FALSE(minisign::parse_public_key(signer.public_key() + "=").has_value());
    EXPECT_FALSE(minisign::parse_public_key(" " + signer.public_key()).has_value());
    // Refused as well: a signature file of two lines, one whose signature line decodes to far
    // fewer than 74 bytes, and one whose third line lacks the "trusted comment: " prefix.
    EXPECT_FALSE(minisign::parse_signature("untrusted comment: x\nAAAA\n").has_value());
    EXPECT_FALSE(minisign::parse_signature(with_line(signer.sign("x"), 1, "RWQAAAA=")).has_value());
    EXPECT_FALSE(
        minisign::parse_signature(with_line(signer.sign("x"), 2, "comment: x")).has_value());
    // Non-canonical base64 (a padding bit set) is not the same bytes' encoding.
    EXPECT_FALSE(minisign::decode_base64("QR==").has_value());
    EXPECT_EQ(*minisign::decode_base64("QQ=="), "A");
}

// Placeholders are replaced by percent-encoded values: unreserved characters stay, a space becomes
// %20, '+' %2B and '&' %26, and a repeated placeholder is filled each time.
TEST(Release, EndpointTemplateIsFilledAndEncoded) {
    EXPECT_EQ(updater::endpoint_url("https://u.example/updates/net.qorb.app/webview/"
                                    "{{target}}-{{arch}}?binaryVersion={{current_version}}",
                                    "linux", "x86_64", "0.9.2"),
              "https://u.example/updates/net.qorb.app/webview/linux-x86_64?binaryVersion=0.9.2");
    EXPECT_EQ(updater::endpoint_url("http://h/{{arch}}/{{arch}}?v={{current_version}}", "t", "a b",
                                    "1.0.0+x&y"),
              "http://h/a%20b/a%20b?v=1.0.0%2Bx%26y");
}

// Each name must sort below the next: fewer pre-release identifiers sort first (alpha < alpha.1),
// numbers before words (alpha.1 < alpha.beta), numbers by value (beta.2 < beta.11), and any
// pre-release below its release.
TEST(Release, VersionsOrderBySemanticRules) {
    const char* ascending[] = {"0.9.1",        "0.9.2-alpha",   "0.9.2-alpha.1", "0.9.2-alpha.beta",
                               "0.9.2-beta.2", "0.9.2-beta.11", "0.9.2-rc.1",    "0.9.2",
                               "0.10.0",       "1.0.0"};
    for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
        auto a = updater::parse_version(ascending[i]), b = updater::parse_version(ascending[i + 1]);
        ASSERT_TRUE(a && b) << ascending[i];
        EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    }
    // A leading 'v' and build metadata after '+' do not change the order.
    EXPECT_EQ(*updater::parse_version("v0.9.2+build.5"), *updater::parse_version("0.9.2"));
    // Refused: missing or extra parts, a leading zero, a non-digit, an empty pre-release, and a
    // dash before the numbers.
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "-1.2.3"})
        EXPECT_FALSE(updater::parse_version(bad).has_value()) << bad;
}

// The standard signer writes a timestamp and the file's name only: such a comment names no
// version, which is no fault. A version field that cannot be read is.
TEST(Release, TheSignedVersionIsTheTrustedCommentsVersionField) {
    // Only a tab-separated field starting with "version:" counts: a space does not separate
    // fields, and "version:" inside another field is ignored.
    const std::pair<std::string, std::string> rows[] = {
        {"timestamp:1700000000\tfile:qorb\tversion:0.9.3", "0.9.3"},
        {"version:1.0.0-rc.1", "1.0.0-rc.1"},
        {"timestamp:1700000000\tfile:qorb", "none"},
        {"timestamp:1700000000 version:0.9.3", "none"},  // not a field of its own
        {"file:qorb-version:0.9.3", "none"},
        {"", "none"},
        {"version:0.9.3\tversion:0.9.4", "error: the signed comment names two versions"},
        {"version:latest", "error: the signed comment's version is not a version: latest"},
    };
    for (const auto& [comment, version] : rows) {
        const auto found = updater::signed_version(comment);
        // Folds the three outcomes into one string: the error with a prefix, the found version's
        // original text, or "none".
        EXPECT_EQ(!found   ? "error: " + found.error()
                  : *found ? (*found)->text
                           : "none",
                  version)
            << comment;
    }
}

TEST(Release, OnlyNewerWellFormedAnswersAreOffered) {
    const auto current = *updater::parse_version("0.9.2");
    const auto parse = [&](const std::string& body) {
        return updater::parse_release(body, "linux-x86_64", current);
    };
    // The flat form has url and signature at the top level; notes are carried over.
    auto newer = parse(R"({"version":"0.9.3","url":"https://u/qorb","signature":"c2ln",
                           "notes":"fixes","pub_date":"2026-12-01T00:00:00Z"})");
    ASSERT_TRUE(newer.has_value() && newer->has_value());
    EXPECT_EQ((*newer)->url, "https://u/qorb");
    EXPECT_EQ((*newer)->notes, "fixes");
    // With "platforms", the entry for the given key supplies url and signature, and the other
    // platforms are ignored.
    auto per_platform = parse(R"({"version":"1.0.0","platforms":{
        "darwin-aarch64":{"url":"https://u/mac","signature":"a"},
        "linux-x86_64":{"url":"https://u/linux","signature":"b"}}})");
    ASSERT_TRUE(per_platform.has_value() && per_platform->has_value());
    EXPECT_EQ((*per_platform)->url, "https://u/linux");
    EXPECT_EQ((*per_platform)->signature, "b");

    // Downgrades and the same version are not updates.
    for (const char* v : {"0.9.2", "0.9.1", "0.9.2-rc.1", "0.1.0"}) {
        auto r = parse(fmt::format(R"({{"version":"{}","url":"https://u/q","signature":"s"}})", v));
        ASSERT_TRUE(r.has_value()) << v;
        // A successful answer with no release: the same version, older ones and a pre-release of
        // the current version are not offered.
        EXPECT_FALSE(r->has_value()) << v;
    }
    // Each body fails at a different check; the duplicate "version" key is refused by the strict
    // JSON parser before any field is read.
    const std::pair<std::string, std::string> errors[] = {
        {"[]", "the update answer is not a JSON object"},
        {R"({"url":"https://u/q","signature":"s"})", "the update answer names no version"},
        {R"({"version":"x","url":"https://u/q","signature":"s"})",
         "the update answer's version is not a version: x"},
        {R"({"version":"1.0.0","url":"https://u/q"})", "the update answer lacks url or signature"},
        {R"({"version":"1.0.0","url":"file:///tmp/q","signature":"s"})",
         "the update's address is not http or https: file:///tmp/q"},
        {R"({"version":"1.0.0","platforms":{"darwin-x86_64":{"url":"https://u","signature":"s"}}})",
         "the update answer has no build for linux-x86_64"},
        {R"({"version":"1.0.0","version":"2.0.0","url":"https://u/q","signature":"s"})",
         "the update answer is not valid JSON: duplicate field `version`"},
    };
    for (const auto& [body, error] : errors) {
        auto r = parse(body);
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_EQ(r.error(), error);
    }
}

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id in the name keeps test processes that run at the same time in separate
        // directories.
        dir_ = stdfs::temp_directory_path() / ("qorb-install-" + std::to_string(::getpid()));
        // Clears anything left from an earlier run that had the same process id.
        stdfs::remove_all(dir_);
        stdfs::create_directories(dir_);
        exe_ = dir_ / "qorb";
        std::ofstream(exe_) << "old build";
        // Mode 0750 already gives the owner read, write and run, so replace_executable must keep
        // it exactly as 0750.
        stdfs::permissions(exe_, stdfs::perms(0750));
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    std::string content() const {
        std::ifstream in(exe_);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    stdfs::path dir_, exe_;
};

TEST_F(InstallTest, ReplacesWholeKeepsTheModeAndLeavesNothingBehind) {
    ASSERT_TRUE(updater::replace_executable(exe_, "new build").has_value());
    EXPECT_EQ(content(), "new build");
    EXPECT_EQ(stdfs::status(exe_).permissions(), stdfs::perms(0750));
    // Only the executable may remain: no file written beside it is left over.
    EXPECT_EQ(std::distance(stdfs::directory_iterator(dir_), stdfs::directory_iterator()), 1);

    // A directory it cannot write into leaves the old file as it was.
    const auto missing = dir_ / "gone" / "qorb";
    // The directory does not exist, so stat fails before anything is written, and the existing
    // executable keeps its content.
    EXPECT_FALSE(updater::replace_executable(missing, "x").has_value());
    EXPECT_EQ(content(), "new build");
}

TEST(Autostart, LaunchAgentPropertyList) {
    EXPECT_EQ(autostart::agent_path("/Users/u", "QORB"),
              "/Users/u/Library/LaunchAgents/QORB.plist");
    // The label becomes both the file name and the Label entry; the program path is XML-escaped,
    // here '&' as &amp;, and RunAtLoad is set true.
    EXPECT_EQ(autostart::agent_plist("QORB", "/Applications/QORB & Co.app/Contents/MacOS/qorb"),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "  <key>Label</key>\n"
              "  <string>QORB</string>\n"
              "  <key>ProgramArguments</key>\n"
              "  <array>\n"
              "    <string>/Applications/QORB &amp; Co.app/Contents/MacOS/qorb</string>\n"
              "  </array>\n"
              "  <key>RunAtLoad</key>\n"
              "  <true/>\n"
              "</dict>\n"
              "</plist>\n");
}

}  // namespace
}  // namespace qorb::webview::plugins

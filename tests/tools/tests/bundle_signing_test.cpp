// The signing tool publishes only what a client would take: the files in the folder itself,
// under names clients accept, written only inside the output folder.
#include "tests/tools/bundle_signing.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace qorb::tests::bundle {
namespace {

namespace fs = std::filesystem;

class BundleSigning : public ::testing::Test {
  protected:
    BundleSigning() {
        // Each process gets its own folder, named by its pid, so parallel test runs do not share
        // or delete each other's files.
        root_ = fs::temp_directory_path() / ("qorb-bundle-signing-" + std::to_string(::getpid()));
        // Clears anything a run with the same pid left behind, so the test starts from an empty
        // folder.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    ~BundleSigning() override { fs::remove_all(root_); }

    void write(const fs::path& path, std::string_view bytes) {
        fs::create_directories(path.parent_path());
        // The temporary stream is flushed and closed at the end of this statement, so the file is
        // complete before the caller goes on.
        std::ofstream(path, std::ios::binary) << bytes;
    }

    fs::path root_;
};

TEST_F(BundleSigning, LinksInTheFolderAreNotPublished) {
    const fs::path site = root_ / "site";
    write(site / "index.html", "<p>1</p>");
    write(site / "js/app.js", "run()");
    write(root_ / "secret.txt", "outside");
    write(root_ / "outside/x.js", "outside");
    // There are three kinds of link: a file outside the folder, an alias of a file inside it, and
    // a directory outside it. None of them may appear, not even the alias whose target is itself
    // published.
    fs::create_symlink(root_ / "secret.txt", site / "secret.txt");
    fs::create_symlink(site / "index.html", site / "alias.html");
    fs::create_symlink(root_ / "outside", site / "linked");
    std::vector<std::string> paths;
    for (const auto& file : read_folder(site)) paths.push_back(file.path);
    // Only the two regular files remain, with the nested one given relative to the folder and
    // using '/'.
    EXPECT_EQ(paths, (std::vector<std::string>{"index.html", "js/app.js"}));
}

TEST_F(BundleSigning, NamesClientsRefuseAreRefusedBeforeAnythingIsWritten) {
    // The names cover a doubled dot inside a file name, a parent segment, an absolute path and a
    // backslash separator. Each is paired with a valid index.html, so the refusal comes from the
    // bad name alone.
    const std::vector<std::string> bad_paths = {"app..min.js", "js/../x.js", "/abs.js", "a\\b.js"};
    for (const auto& path : bad_paths) {
        SCOPED_TRACE(path);
        EXPECT_THROW(make_bundle({{"index.html", "x", ""}, {path, "y", ""}}, {}, test_key()),
                     std::invalid_argument);
    }

    const fs::path out = root_ / "out" / "tree";
    const Bundle good = make_bundle({{"index.html", "x", ""}}, {}, test_key());
    // An absolute location inside the test's own folder: a tool that took it wrote there.
    const std::string absolute = (root_ / "absolute").string();
    // The asset locations cover a climb out of the folder, an absolute path, a foreign URL and a
    // path that climbs back past its start. make_bundle and write_tree must both refuse each of
    // them.
    for (const std::string& url : {std::string("../../escape"), absolute,
                                   std::string("https://elsewhere/x"), std::string("a/../../b")}) {
        SCOPED_TRACE(url);
        const BundleSpec spec{.assets_url = url};
        EXPECT_THROW(make_bundle({{"index.html", "x", ""}}, spec, test_key()),
                     std::invalid_argument);
        EXPECT_THROW(write_tree(out, good, spec), std::invalid_argument);
    }
    // The output folder was never created, so the refusals happened before any directory was made.
    EXPECT_FALSE(fs::exists(root_ / "out"));
    EXPECT_FALSE(fs::exists(root_ / "escape"));
    EXPECT_FALSE(fs::exists(absolute));

    // What a client takes is written under the output folder.
    write_tree(out, good, {});
    EXPECT_TRUE(fs::exists(out / "check.json"));
    // The asset is stored under the name Bundle::asset_name gives it, below updates/bundles.
    EXPECT_TRUE(fs::exists(out / "updates" / "bundles" / Bundle::asset_name(good.files[0])));
}

}  // namespace
}  // namespace qorb::tests::bundle

// The bundle download against the loopback update service: where each file comes from, the
// retry rules, every refusal with its exact text, and what is left on disk afterwards.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <nlohmann/json.hpp>

#include "app/src/ota/crypto.hpp"
#include "app/src/ota/tests/ota_fixture.hpp"
#include "common/testing/resident_memory.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::app::ota::testing {
namespace {

using std::chrono::milliseconds;
using Json = nlohmann::ordered_json;

// Reads a file of the built-in test front-end from the source tree; .value() throws if the file is
// absent.
std::string embedded_file(const char* name) {
    return common::read_file(fs::path(QORB_SOURCE_DIR) / "app/src/ota/tests/fixtures/embedded" /
                             name)
        .value();
}

constexpr std::uint64_t kMiB = 1024 * 1024;

// The hash of the fixture server's generated body of `length` bytes ('x' after 'x').
std::string generated_hash(std::uint64_t length) {
    // Hashes whole 1 MiB pieces, then the remainder. For example, 96 MiB gives 96 full updates and
    // an empty tail; 1 MiB + 3 gives one piece and then 3 bytes.
    const std::string piece(kMiB, 'x');
    Sha256 sha;
    for (; length >= kMiB; length -= kMiB) sha.update(piece);
    sha.update(std::string_view(piece).substr(0, length));
    return sha.hex();
}

// Files chosen to exercise each fetch rule: one equal to the built-in copy, two with equal
// contents, an upper-case extension, and a name without an extension. The hashes the tests read
// come from the published bundle's files, not from this list.
std::vector<kit::BundleFile> usual_files() {
    return {
        {"index.html", embedded_file("index.html"), ""},  // as built in: never fetched
        {"app.js", "console.log('new');\n", ""},          // differs from the built-in one
        {"css/site.css", "body{margin:0}", ""},
        {"img/Logo.PNG", std::string("\x89PNG\r\n\x1a\n", 8), ""},
        {"a.txt", "same", ""},
        {"copy/b.txt", "same", ""},
        {"LICENSE", "terms", ""},
    };
}

class OtaDownload : public OtaTest {
  protected:
    // The bundle argument is not used; the manager checks, with binary version 1.0.0, against
    // whatever is currently published.
    std::shared_ptr<OtaManager> checked(const kit::Bundle&) {
        auto manager = make_manager();
        EXPECT_OK(run(manager->check_update("1.0.0")));
        return manager;
    }
    // A manifest written by hand and signed, for what the signing kit would never produce.
    void offer(const std::string& bundle_hash,
               const std::vector<std::pair<std::string, std::string>>& assets) {
        // ordered_json keeps the fields in this order, and the signature is made over exactly the
        // dumped text.
        Json m;
        m["version"] = "2.0.0";
        m["bundleHash"] = bundle_hash;
        m["assetsUrl"] = "bundles";
        m["assets"] = Json::array();
        for (const auto& [path, hash] : assets)
            m["assets"].push_back({{"path", path}, {"hash", hash}});
        m["releaseNotes"] = nullptr;
        m["createdAt"] = "now";
        const std::string text = m.dump();
        // Replaces the check route, so the manager receives this hand-made manifest instead of
        // anything published earlier.
        server.route(
            kit::check_path(),
            {.body =
                 Json{{"manifest", text}, {"signature", kit::sign(text, kit::test_key())}}.dump()});
    }
    // Sorted paths, relative to dir, of the regular files below it. Passing an error_code makes a
    // missing directory yield an empty list instead of throwing.
    std::vector<std::string> entries(const fs::path& dir) {
        std::vector<std::string> out;
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(dir, ignored);
             it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file())
                out.push_back(it->path().lexically_relative(dir).generic_string());
        std::ranges::sort(out);
        return out;
    }
    std::string asset_path(const kit::BundleFile& file) {
        // The loopback address at which the service offers one asset of the bundle.
        return "/updates/bundles/" + kit::Bundle::asset_name(file);
    }
};

TEST_F(OtaDownload, AssemblesTheBundleFetchingOnlyWhatIsNotFoundLocally) {
    auto bundle = publish(usual_files(), {.version = "2.0.0"});
    auto manager = checked(bundle);
    ASSERT_OK(run(manager->download_update()));

    const fs::path dir = bundles_dir() / bundle.bundle_hash;
    for (const auto& file : bundle.files) EXPECT_EQ(read(dir / file.path), file.bytes) << file.path;
    // The file count matching the bundle means nothing else remains under bundles, such as an
    // assembly directory.
    EXPECT_EQ(entries(bundles_dir()).size(), bundle.files.size()) << "no assembly directory left";

    std::map<std::string, std::size_t> fetched;
    // Counts the requests per target, the check included.
    for (const auto& r : server.requests()) ++fetched[r.target];
    const auto& f = bundle.files;
    EXPECT_EQ(fetched.count(asset_path(f[0])), 0u) << "index.html equals the built-in file";
    EXPECT_EQ(fetched[asset_path(f[1])], 1u);
    EXPECT_EQ(fetched[asset_path(f[2])], 1u);
    EXPECT_TRUE(asset_path(f[2]).ends_with(".css"));
    EXPECT_TRUE(asset_path(f[3]).ends_with(".PNG"));
    // a.txt and copy/b.txt share contents, hence the same asset name, so one request serves both.
    EXPECT_EQ(fetched[asset_path(f[4])], 1u) << "equal contents are fetched once";
    EXPECT_EQ(fetched[asset_path(f[6])], 1u);
    EXPECT_EQ(asset_path(f[6]), "/updates/bundles/" + f[6].hash) << "no extension, no dot";
    // Six targets: the check plus app.js, site.css, Logo.PNG, the shared a.txt/b.txt asset and
    // LICENSE. index.html is never requested.
    EXPECT_EQ(fetched.size(), 6u) << "the check and five files";

    // The download records the bundle as pending only; nothing becomes active until activation.
    auto state = parse_ota_state(read(state_file())).value();
    EXPECT_EQ(state.pending_bundle_hash, bundle.bundle_hash);
    EXPECT_EQ(state.pending_version, "2.0.0");
    EXPECT_EQ(state.active_bundle_hash, std::nullopt);
    EXPECT_EQ(run(manager->status()).has_pending, true);
}

TEST_F(OtaDownload, RefusalTableLeavesNothingBehind) {
    // Every row's valid asset x.js has this hash and is served by the route set up below.
    const std::string h = sha256_hex("x");
    struct Row {
        const char* name;
        std::string bundle_hash;
        std::vector<std::pair<std::string, std::string>> assets;
        std::string error;
    };
    // Each row pairs a manifest with the exact refusal text. "ab" is an accepted bundle hash, so
    // those rows fail on their second asset. In the last row, z.txt is fetched as AB.txt, answers
    // "z", and the lower-case digest of "z" can never equal AB.
    const std::vector<Row> rows = {
        {"letter beyond f", "abcdefg1", {{"x.js", h}}, "Invalid bundle hash: abcdefg1"},
        {"empty hash", "", {{"x.js", h}}, "Invalid bundle hash: "},
        {"two dots in a name",
         "ab",
         {{"x.js", h}, {"a..b.js", h}},
         "Invalid asset path in manifest: a..b.js"},
        {"parent directory",
         "ab",
         {{"x.js", h}, {"../x.js", h}},
         "Invalid asset path in manifest: ../x.js"},
        {"leading slash",
         "ab",
         {{"x.js", h}, {"/etc/x.js", h}},
         "Invalid asset path in manifest: /etc/x.js"},
        {"backslash",
         "ab",
         {{"x.js", h}, {"dir\\x.js", h}},
         "Invalid asset path in manifest: dir\\x.js"},
        {"upper-case hash never matches",
         "ab",
         {{"y.js", sha256_hex("y")}, {"z.txt", "AB"}},
         "Hash mismatch for z.txt: expected AB, got " + sha256_hex("z")},
    };
    // These routes serve all rows; offer only swaps the signed manifest.
    server.route("/updates/bundles/" + h + ".js", {.body = "x"});
    server.route("/updates/bundles/" + sha256_hex("y") + ".js", {.body = "y"});
    server.route("/updates/bundles/AB.txt", {.body = "z"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Clearing the data directory makes each row start with no state file and no bundles.
        fs::remove_all(data_dir());
        offer(row.bundle_hash, row.assets);
        auto manager = make_manager();
        ASSERT_OK(run(manager->check_update("1")));
        // Kept so the refusal can be shown to leave the state file byte for byte unchanged.
        const std::string state_before = read(state_file());
        EXPECT_EQ(run(manager->download_update()), std::unexpected(row.error));
        EXPECT_EQ(entries(bundles_dir()), std::vector<std::string>{});
        // .downloading-<hash> is the assembly directory; a refused run must remove it.
        EXPECT_FALSE(fs::exists(bundles_dir() / ".downloading-ab"));
        EXPECT_EQ(read(state_file()), state_before);
        // An invalid bundle hash is refused before any directory is made. The "ab" rows may leave
        // an empty bundles directory, which entries() already shows is empty.
        if (row.bundle_hash != "ab") {
            EXPECT_FALSE(fs::exists(bundles_dir())) << "no directory is created";
        }
    }
}

TEST_F(OtaDownload, WithoutACheckThereIsNothingToDownload) {
    auto manager = make_manager();
    EXPECT_EQ(run(manager->download_update()), std::unexpected(std::string("No pending update")));
}

// A failed try is retried up to three times in all, with pauses of 500 ms and then 1000 ms. 503
// and wrong bytes are retried; 404 and 304 fail at once, with no pause.
TEST_F(OtaDownload, RetryRows) {
    const kit::BundleFile file{"x.js", "right", sha256_hex("right")};
    const std::string path = "/updates/bundles/" + file.hash + ".js";
    struct Row {
        const char* name;
        http::testing::Route route;
        std::size_t requests;
        std::vector<milliseconds> pauses;
        std::string error;  // empty: accepted
    };
    const std::vector<Row> rows = {
        {"503, 503, 200",
         {.statuses = {503, 503, 200}, .body = "right"},
         3,
         {milliseconds(500), milliseconds(1000)},
         ""},
        {"503 three times",
         {.statuses = {503}, .body = "right"},
         3,
         {milliseconds(500), milliseconds(1000)},
         "Failed to download x.js: 503 Service Unavailable"},
        {"404 at once", {.statuses = {404}}, 1, {}, "Failed to download x.js: 404 Not Found"},
        {"wrong bytes three times",
         {.statuses = {200}, .body = "wrong"},
         3,
         {milliseconds(500), milliseconds(1000)},
         "Hash mismatch for x.js: expected " + file.hash + ", got " + sha256_hex("wrong")},
        {"informational status",
         {.statuses = {304}},
         1,
         {},
         "Failed to download x.js: 304 Not Modified"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh server per row, so each row's request counts start at zero; the manager is
        // pointed at it through base_url.
        http::testing::FixtureServer fresh;
        fs::remove_all(data_dir());
        auto bundle = kit::make_bundle({file}, {}, kit::test_key());
        kit::publish(fresh, bundle, {});
        // Set after publish, so this route replaces the asset route publish made.
        fresh.route(path, row.route);
        auto o = options();
        o.service.base_url = fresh.url("");
        auto manager = make_manager(std::move(o));
        ASSERT_OK(run(manager->check_update("1")));
        auto got = run(manager->download_update());
        if (row.error.empty()) {
            EXPECT_OK(got);
            EXPECT_EQ(read(bundles_dir() / bundle.bundle_hash / "x.js"), "right");
        } else {
            EXPECT_EQ(got, std::unexpected(row.error));
            EXPECT_FALSE(fs::exists(bundles_dir() / bundle.bundle_hash));
        }
        EXPECT_EQ(fresh.requests(path).size(), row.requests);
        // The pauses of earlier rows are recorded too: compare the tail.
        auto all = pauses();
        // Pauses from earlier rows stay recorded in the fixture, so only the last
        // row.pauses.size() entries are compared; for rows with no pauses the tail is empty.
        std::vector<milliseconds> tail(all.end() - static_cast<long>(row.pauses.size()), all.end());
        EXPECT_EQ(tail, row.pauses);
    }
}

TEST_F(OtaDownload, EmptyAssetListGivesAnEmptyPendingBundle) {
    // An empty bundle still gets its own directory and becomes pending.
    auto bundle = publish({}, {.version = "0"});
    auto manager = checked(bundle);
    ASSERT_OK(run(manager->download_update()));
    EXPECT_TRUE(fs::is_directory(bundles_dir() / bundle.bundle_hash));
    EXPECT_TRUE(fs::is_empty(bundles_dir() / bundle.bundle_hash));
    EXPECT_EQ(run(manager->status()).pending_bundle_hash, bundle.bundle_hash);
}

TEST_F(OtaDownload, AManifestNamingTheActiveBundleIsCopiedFromIt) {
    auto bundle = publish(usual_files(), {.version = "2.0.0"});
    auto manager = checked(bundle);
    ASSERT_OK(run(manager->download_update()));
    ASSERT_OK(run(manager->activate_pending()));
    // The same files under a later version: the same bundle hash.
    ASSERT_EQ(publish(usual_files(), {.version = "2.0.1"}).bundle_hash, bundle.bundle_hash);
    const std::size_t requests_before = server.requests().size();

    ASSERT_OK(run(manager->check_update("1")));
    ASSERT_OK(run(manager->download_update()));
    // The files are copied from the active bundle's directory, so only the check request goes out.
    EXPECT_EQ(server.requests().size(), requests_before + 1) << "only the check went out";
    for (const auto& file : bundle.files)
        EXPECT_EQ(read(bundles_dir() / bundle.bundle_hash / file.path), file.bytes);
    auto state = run(manager->state());
    EXPECT_EQ(state.active_bundle_hash, bundle.bundle_hash);
    EXPECT_EQ(state.pending_bundle_hash, bundle.bundle_hash);
}

TEST_F(OtaDownload, ALargeFileGoesToDiskWithoutBeingHeld) {
    // 96 MiB is generated by the server ('x' repeated); the peak resident growth must stay under
    // 32 MiB, which is only checked where resident size can be measured.
    const std::uint64_t size = 96 * kMiB;
    const std::string hash = generated_hash(size);
    server.route("/updates/bundles/" + hash + ".bin", {.generated_length = size});
    offer("ab", {{"big.bin", hash}});
    auto manager = make_manager();
    ASSERT_OK(run(manager->check_update("1.0.0")));
    // The peak is reset after the check, so only the download is measured.
    qorb::testing::reset_peak_resident();
    const long before = qorb::testing::resident_kib();
    ASSERT_OK(run(manager->download_update()));
    if (qorb::testing::kResidentSizeTellsUse) {
        EXPECT_LT(qorb::testing::peak_resident_kib() - before, 32 * 1024);
    }
    EXPECT_EQ(fs::file_size(bundles_dir() / "ab" / "big.bin"), size);
}

TEST_F(OtaDownload, ABundleOverTheSizeLimitIsRefusedAsItArrives) {
    // Two files that are each allowed, together over the limit.
    const std::string first = generated_hash(100 * kMiB), second = generated_hash(40 * kMiB);
    server.route("/updates/bundles/" + first + ".bin", {.generated_length = 100 * kMiB});
    server.route("/updates/bundles/" + second + ".bin", {.generated_length = 40 * kMiB});
    offer("ab", {{"first.bin", first}, {"second.bin", second}});
    auto manager = make_manager();
    ASSERT_OK(run(manager->check_update("1.0.0")));
    EXPECT_EQ(run(manager->download_update()),
              std::unexpected(std::string(
                  "Failed to download second.bin: the bundle is larger than 134217728 bytes")));
    // A size refusal is not retried: the second file is requested once.
    EXPECT_EQ(server.requests("/updates/bundles/" + second + ".bin").size(), 1u) << "no retry";
    EXPECT_FALSE(fs::exists(bundles_dir() / ".downloading-ab"));
    EXPECT_FALSE(fs::exists(bundles_dir() / "ab"));
    EXPECT_EQ(run(manager->state()).pending_bundle_hash, std::nullopt);
}

TEST_F(OtaDownload, AFailedRunKeepsAnEarlierCopyOfTheBundle) {
    auto bundle = publish(usual_files());
    auto manager = checked(bundle);
    ASSERT_OK(run(manager->download_update()));
    // The copy on disk loses a file; the network now fails for it.
    fs::remove(bundles_dir() / bundle.bundle_hash / "app.js");
    server.route(asset_path(bundle.files[1]), {.statuses = {404}});
    EXPECT_EQ(run(manager->download_update()),
              std::unexpected(std::string("Failed to download app.js: 404 Not Found")));
    EXPECT_EQ(read(bundles_dir() / bundle.bundle_hash / "css/site.css"), "body{margin:0}");
    EXPECT_FALSE(fs::exists(bundles_dir() / (".downloading-" + bundle.bundle_hash)));
}

TEST_F(OtaDownload, TwoRunsAtOnceGiveOneCompleteBundleAndFetchEachFileOnce) {
    std::vector<kit::BundleFile> files;
    // Six distinct files, so each must be requested exactly once however the three runs overlap.
    for (int i = 0; i < 6; ++i)
        files.push_back({"f" + std::to_string(i) + ".txt", "content " + std::to_string(i), ""});
    auto bundle = publish(files);
    // Slow answers keep the first run busy while the second one starts.
    for (const auto& file : bundle.files)
        server.route("/updates/bundles/" + kit::Bundle::asset_name(file),
                     {.body = file.bytes, .head_delay = milliseconds(50)});
    auto manager = checked(bundle);

    std::vector<std::future<Result>> runs;
    for (int i = 0; i < 3; ++i)
        runs.push_back(qorb::runtime::testing::start(rt, manager->download_update()));
    for (auto& r : runs) EXPECT_OK(r.get());
    for (const auto& file : bundle.files) {
        EXPECT_EQ(read(bundles_dir() / bundle.bundle_hash / file.path), file.bytes);
        EXPECT_EQ(server.requests("/updates/bundles/" + kit::Bundle::asset_name(file)).size(), 1u)
            << file.path;
    }
    EXPECT_EQ(entries(bundles_dir()).size(), files.size());
}

}  // namespace
}  // namespace qorb::app::ota::testing

// The state file: what is read from it, the exact bytes written, the version gate at start-up,
// the removal of interrupted downloads, bundle directory names and serialised saves.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "app/src/ota/tests/ota_fixture.hpp"
#include "runtime/testing/waits.hpp"

namespace qorb::app::ota::testing {
namespace {

// Checks the over-the-air update state. serialize_ota_state must produce exact bytes and
// parse_ota_state must accept or refuse each sample text. OtaManager start-up, created by the
// OtaTest fixture's make_manager, is run against prepared state files and bundle directories.
// Start-up keeps a state only when its versions pass the gate; otherwise it writes the fresh
// state, and it deletes every bundle entry the kept state does not name. Save tests run saves and
// resets at once and break the directory in three ways to check the error texts; bundle directory
// names and debug texts are checked as well.
TEST(OtaStateFile, WritesSixKeysInOrderPrettyWithoutFinalNewline) {
    OtaState state;
    state.active_bundle_hash = "abc123";
    state.active_version = "1.2.3";
    state.runtime_version = "9";
    state.binary_version = "0.9.2";
    // Fields come out in a fixed order with two-space indentation and no newline after the closing
    // brace; the pending hash and pending version were never set, so each is written as null
    // rather than left out.
    EXPECT_EQ(serialize_ota_state(state).value(),
              "{\n"
              "  \"activeBundleHash\": \"abc123\",\n"
              "  \"pendingBundleHash\": null,\n"
              "  \"activeVersion\": \"1.2.3\",\n"
              "  \"pendingVersion\": null,\n"
              "  \"runtimeVersion\": \"9\",\n"
              "  \"binaryVersion\": \"0.9.2\"\n"
              "}");
    // Text is carried as UTF-8 and escaped where JSON needs it.
    state.pending_version = "v\"2\"\n\xc3\xa9";
    EXPECT_NE(serialize_ota_state(state).value().find(R"("pendingVersion": "v\"2\"\n)"
                                                      "\xc3\xa9\""),
              std::string::npos);
}

TEST(OtaStateFile, ReadingTable) {
    OtaState full;
    full.active_bundle_hash = "a1";
    full.pending_bundle_hash = "b2";
    full.active_version = "1";
    full.pending_version = "2";
    full.runtime_version = "9";
    full.binary_version = "0.9.2";
    // fresh_ota_state holds just the runtime version "9" and binary version "0.9.2", as the second
    // row below and the first-start test both show.
    OtaState versions_only = fresh_ota_state();

    struct Row {
        std::string text;
        std::optional<OtaState> expected;  // nullopt: unreadable
    };
    // An object may hold any subset of the keys, where null equals absent and unknown keys are
    // skipped. An array must hold exactly six values in the written key order. An empty object
    // yields a default OtaState, and whitespace around it is allowed. A repeated key, a non-string
    // value, text after the value, five or seven array entries, a bare string and empty text are
    // all refused.
    const std::vector<Row> rows = {
        {serialize_ota_state(full).value(), full},
        {R"({"runtimeVersion":"9","binaryVersion":"0.9.2"})", versions_only},
        {R"({"activeBundleHash":null,"runtimeVersion":"9","binaryVersion":"0.9.2"})",
         versions_only},
        {R"({"other":[1,2],"runtimeVersion":"9","binaryVersion":"0.9.2"})", versions_only},
        {R"(["a1","b2","1","2","9","0.9.2"])", full},
        {R"([null,null,null,null,"9","0.9.2"])", versions_only},
        {"  {}  \n", OtaState{}},
        // Unreadable:
        {R"({"binaryVersion":"0.9.2","binaryVersion":"0.9.2"})", std::nullopt},
        {R"({"activeBundleHash":5})", std::nullopt},
        {R"({"activeBundleHash":["a"]})", std::nullopt},
        {R"({} x)", std::nullopt},
        {R"({}{})", std::nullopt},
        {R"(["a1","b2","1","2","9"])", std::nullopt},
        {R"(["a1","b2","1","2","9","0.9.2","x"])", std::nullopt},
        {R"("state")", std::nullopt},
        {"", std::nullopt},
        {"not json", std::nullopt},
    };
    // ASSERT_TRUE stops the whole test at the first readable row that fails to parse, printing the
    // row and the parser's error text.
    for (const auto& row : rows) {
        auto got = parse_ota_state(row.text);
        if (row.expected) {
            ASSERT_TRUE(got.has_value()) << row.text << ": " << got.error();
            EXPECT_EQ(*got, *row.expected) << row.text;
        } else {
            EXPECT_FALSE(got.has_value()) << row.text;
        }
    }
}

// A fixture name only, so start-up tests report under their own suite; it adds nothing to OtaTest.
class OtaStartup : public OtaTest {};

TEST_F(OtaStartup, FirstStartWritesTheTwoVersionsAndCreatesNoBundlesDirectory) {
    auto manager = make_manager();
    // With no state file, constructing the manager already writes the fresh state, in the layout
    // serialize_ota_state produces.
    EXPECT_EQ(read(state_file()),
              "{\n  \"activeBundleHash\": null,\n  \"pendingBundleHash\": null,\n"
              "  \"activeVersion\": null,\n  \"pendingVersion\": null,\n"
              "  \"runtimeVersion\": \"9\",\n  \"binaryVersion\": \"0.9.2\"\n}");
    // With nothing to keep, start-up does not create the bundles directory, and the write leaves
    // no temporary state file behind.
    EXPECT_FALSE(fs::exists(bundles_dir()));
    EXPECT_FALSE(fs::exists(ota_dir() / "state.json.tmp"));
    EXPECT_EQ(manager->active_bundle(), std::nullopt);
}

TEST_F(OtaStartup, VersionGateTable) {
    struct Row {
        const char* name;
        std::string file;  // empty: no file
        bool reset;
    };
    // The rows show the gate's rule. The binary version must be exactly "0.9.2", and a missing one
    // resets. A missing or null runtime version passes, but any other value, even the empty
    // string, resets. An unreadable file resets as well, so the repeated-key row resets although
    // its binary version matches.
    const std::vector<Row> rows = {
        {"current versions",
         R"({"activeBundleHash":"aa","runtimeVersion":"9","binaryVersion":"0.9.2"})", false},
        {"no runtime version", R"({"activeBundleHash":"aa","binaryVersion":"0.9.2"})", false},
        {"null runtime version",
         R"({"activeBundleHash":"aa","runtimeVersion":null,"binaryVersion":"0.9.2"})", false},
        {"other binary version",
         R"({"activeBundleHash":"aa","runtimeVersion":"9","binaryVersion":"0.9.1"})", true},
        {"no binary version", R"({"activeBundleHash":"aa","runtimeVersion":"9"})", true},
        {"other runtime version",
         R"({"activeBundleHash":"aa","runtimeVersion":"10","binaryVersion":"0.9.2"})", true},
        {"empty runtime version",
         R"({"activeBundleHash":"aa","runtimeVersion":"","binaryVersion":"0.9.2"})", true},
        {"not JSON", "{\"activeBundleHash\":\"aa\",", true},
        {"repeated key",
         R"({"activeBundleHash":"aa","activeBundleHash":"aa","binaryVersion":"0.9.2"})", true},
    };
    // The expected reset bytes come from the serialiser, so this test follows whatever format the
    // first test pins down.
    const std::string reset_bytes = serialize_ota_state(fresh_ota_state()).value();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from an empty OTA directory, and bundle "aa" is created before the
        // manager so a kept state names a bundle that exists.
        fs::remove_all(ota_dir());
        write(state_file(), row.file);
        write(bundles_dir() / "aa" / "index.html", "old");
        auto manager = make_manager();
        if (row.reset) {
            EXPECT_EQ(read(state_file()), reset_bytes);
            EXPECT_EQ(manager->active_bundle(), std::nullopt);
        } else {
            // A kept state stays byte for byte as written, even in its compact form without a
            // runtime version.
            EXPECT_EQ(read(state_file()), row.file) << "a kept state is not rewritten";
            EXPECT_EQ(manager->active_bundle(), "aa");
        }
        // A bundle the gate forgets is removed at the same start.
        EXPECT_EQ(fs::exists(bundles_dir() / "aa"), !row.reset);
    }
}

TEST_F(OtaStartup, RemovesEverythingInTheBundlesFolderTheStateDoesNotName) {
    // The state names "abc" as active and "ABC1" as pending; every other entry created below must
    // be deleted, directories and plain files alike.
    write(state_file(), R"({"activeBundleHash":"abc","pendingBundleHash":"ABC1",)"
                        R"("binaryVersion":"0.9.2"})");
    // These are near misses: a different case, a longer hash, names with the ".downloading-"
    // prefix even when a kept hash follows it, and names that merely contain that text.
    for (const char* name : {".downloading-", ".downloading-abc", ".downloading-x.y", "abc", "ABC1",
                             "abc1", "abcd", "x.downloading-abc", "downloading-abc"})
        write(bundles_dir() / name / "index.html", "x");
    write(bundles_dir() / ".downloading-file", "a file");
    write(bundles_dir() / "stray", "a file");
    make_manager();
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(bundles_dir()))
        left.push_back(entry.path().filename().string());
    std::ranges::sort(left);
    // Only exact, case-sensitive matches of the two named hashes survive.
    EXPECT_EQ(left, (std::vector<std::string>{"ABC1", "abc"}));
}

TEST_F(OtaStartup, TheVersionGateDoesNotWriteThroughALinkedStateFile) {
    const fs::path outside = data_dir() / "outside.txt";
    write(outside, "the user's own file");
    fs::create_directories(ota_dir());
    fs::create_symlink(outside, state_file());
    // The state path is a link to a file outside the OTA directory. Start-up comes up with no
    // active bundle, and the link's target keeps its text.
    auto manager = make_manager();
    EXPECT_EQ(read(outside), "the user's own file");
    EXPECT_EQ(manager->active_bundle(), std::nullopt);
    // The next save replaces the link with a file of its own.
    ASSERT_OK(run(manager->save_state()));
    EXPECT_FALSE(fs::is_symlink(state_file()));
    EXPECT_EQ(read(outside), "the user's own file");
}

TEST(OtaLayout, BundleDirTable) {
    // bundle_dir accepts only non-empty strings of hexadecimal digits, keeps their case, and
    // places them under ota/bundles of the layout root. An empty string, a non-hex letter,
    // separators, dots, whitespace or non-ASCII bytes give the error text with the input appended.
    const Layout layout("/data");
    for (const char* good : {"0", "abcdef0123456789", "ABCDEF", "aBc09F"}) {
        auto dir = layout.bundle_dir(good);
        ASSERT_TRUE(dir.has_value()) << good;
        EXPECT_EQ(*dir, fs::path("/data/ota/bundles") / good) << "the case is kept";
    }
    for (const char* bad : {"", "abg", "ab-cd", "ab.cd", "ab/cd", "..", " ab", "ab\n", "\xc3\xa9"})
        EXPECT_EQ(layout.bundle_dir(bad),
                  std::unexpected("Invalid bundle hash: " + std::string(bad)));
}

class OtaSave : public OtaTest {};

TEST_F(OtaSave, ConcurrentSavesAllSucceedAndLeaveTheLatestState) {
    auto manager = make_manager();
    // Resets and plain saves at once: one temporary file shared by two saves tears it, or lets
    // one rename find nothing left to rename.
    auto one = [](std::shared_ptr<OtaManager> m, int i) -> asio::awaitable<Result> {
        // Even indices reset and odd ones save, so each round of 40 mixes 20 resets with 20 plain
        // saves.
        if (i % 2 == 0) co_return co_await m->reset();
        co_return co_await m->save_state();
    };
    for (int round = 0; round < 5; ++round) {
        std::vector<std::future<Result>> all;
        for (int i = 0; i < 40; ++i)
            all.push_back(qorb::runtime::testing::start(rt, one(manager, i)));
        // Every one of the 200 calls must succeed, including those that raced another save for the
        // temporary file.
        for (auto& f : all) EXPECT_OK(f.get());
        // Once all finish, the file on disk must equal the manager's current in-memory state.
        EXPECT_EQ(parse_ota_state(read(state_file())).value(), run(manager->state()));
        EXPECT_FALSE(fs::exists(ota_dir() / "state.json.tmp"));
    }
}

TEST_F(OtaSave, FailuresTable) {
    auto manager = make_manager();
    struct Row {
        const char* name;
        std::function<void()> break_it;
        std::string prefix;  // of the error text
    };
    // Each row breaks the layout after the manager exists, so save_state meets the fault itself;
    // the error must begin with the row's prefix, which for the rename row is only its fixed part.
    const std::vector<Row> rows = {
        {"ota directory is a file",
         [&] {
             fs::remove_all(ota_dir());
             // A plain file where the OTA directory belongs makes the save fail with "Not a
             // directory".
             write(ota_dir(), "file");
         },
         "Not a directory"},
        {"temporary file is a directory",
         [&] { fs::create_directories(ota_dir() / "state.json.tmp" / "x"); },
         "Failed to write temp state: Is a directory"},
        {"state file is a non-empty directory",
         [&] {
             fs::remove_all(state_file());
             // A non-empty directory at the state path cannot be replaced by the temporary file.
             fs::create_directories(state_file() / "x");
         },
         "Failed to rename state file: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row starts from no OTA directory, so its fault is the only one present.
        fs::remove_all(ota_dir());
        row.break_it();
        auto saved = run(manager->save_state());
        ASSERT_FALSE(saved.has_value());
        EXPECT_TRUE(saved.error().starts_with(row.prefix)) << saved.error();
    }
}

TEST_F(OtaSave, DebugTextsNameEveryField) {
    // Debug texts name every field: optional values appear as Some(...) or None, and strings are
    // quoted with inner quotes escaped.
    OtaState state = fresh_ota_state();
    state.active_bundle_hash = "ab";
    state.active_version = "say \"2\"";
    EXPECT_EQ(state.debug(),
              R"(OtaState { active_bundle_hash: Some("ab"), pending_bundle_hash: None, )"
              R"(active_version: Some("say \"2\""), pending_version: None, )"
              R"(runtime_version: Some("9"), binary_version: Some("0.9.2") })");

    // Positional fields in order: version, bundle hash, assets address, assets, release notes,
    // creation text.
    const OtaManifest manifest{
        "2.0.0", "ab", "bundles", {{"index.html", "11"}, {"a.js", "22"}}, std::nullopt, "now"};
    const std::string manifest_text =
        R"(OtaManifest { version: "2.0.0", bundle_hash: "ab", assets_url: "bundles", )"
        R"(assets: [OtaAsset { path: "index.html", hash: "11" }, )"
        R"(OtaAsset { path: "a.js", hash: "22" }], release_notes: None, created_at: "now" })";
    EXPECT_EQ(manifest.debug(), manifest_text);

    write(state_file(), serialize_ota_state(state).value());
    write(bundles_dir() / "ab" / "index.html", "x");
    auto manager = make_manager();
    // Doubled braces are fmt's escape for literal braces. The manager text embeds its data
    // directory, the state's own debug text, no pending manifest, the bundle made active at start,
    // and the HTTP client's user agent and timeouts.
    EXPECT_EQ(run(manager->debug()),
              fmt::format(R"(OtaManager {{ app_handle: AppHandle {{ app_data_dir: "{}" }}, )"
                          R"(state: {}, pending_manifest: None, active_bundle: Some("ab"), )"
                          R"(http: Client {{ user_agent: "QORB-webview/0.9.2", )"
                          R"(timeout_ms: 60000, connect_timeout_ms: 10000 }} }})",
                          data_dir().string(), state.debug()));
}

}  // namespace
}  // namespace qorb::app::ota::testing

// Activation, reset, reload and the start-up navigation, over states written to disk as an
// earlier run of the application would have left them.
#include <gtest/gtest.h>

#include "app/src/ota/scheme.hpp"
#include "app/src/ota/tests/ota_fixture.hpp"

namespace qorb::app::ota::testing {
namespace {

// Writes a state the way an earlier run would leave it and reads the file back after each step, so
// the tests compare disk and memory against the same OtaState.
class OtaActivation : public OtaTest {
  protected:
    // A state file naming these bundles, and their directories with an "index.html" each.
    void given(std::optional<std::string> active, std::optional<std::string> pending) {
        // Starting from this program's two versions means needs_version_reset is false for the
        // written state.
        OtaState state = fresh_ota_state();
        state.active_bundle_hash = active;
        state.active_version = active ? std::optional<std::string>("1") : std::nullopt;
        state.pending_bundle_hash = pending;
        state.pending_version = pending ? std::optional<std::string>("2") : std::nullopt;
        write(state_file(), serialize_ota_state(state).value());
        // An empty hash gets no directory, because it would name the bundles directory itself.
        // Each index.html holds its own hash as text, and later checks read that text back.
        for (const auto& hash : {active, pending})
            if (hash && !hash->empty()) write(bundles_dir() / *hash / "index.html", *hash);
    }
    // value() throws if the file cannot be parsed, so the test fails instead of comparing against
    // an empty state.
    OtaState on_disk() { return parse_ota_state(read(state_file())).value(); }
};

TEST_F(OtaActivation, PendingBecomesActiveAndTheOldBundleGoes) {
    given("aa", "bb");
    auto manager = make_manager();
    ASSERT_OK(run(manager->activate_pending()));
    OtaState expected = fresh_ota_state();
    expected.active_bundle_hash = "bb";
    expected.active_version = "2";
    EXPECT_EQ(on_disk(), expected);
    EXPECT_EQ(run(manager->state()), expected);
    EXPECT_EQ(manager->active_bundle(), "bb");
    // The old active directory is removed once the pending bundle takes its place.
    EXPECT_FALSE(fs::exists(bundles_dir() / "aa"));
    EXPECT_TRUE(fs::exists(bundles_dir() / "bb" / "index.html"));

    // A second activation has nothing pending, and it leaves the file unchanged.
    EXPECT_EQ(run(manager->activate_pending()),
              std::unexpected(std::string("No pending bundle to activate")));
    EXPECT_EQ(on_disk(), expected);
}

TEST_F(OtaActivation, APendingBundleWithoutItsStartPageIsNotActivated) {
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> rows = {
        {"missing", [](const fs::path& index) { fs::remove(index); }},
        {"a directory",
         [](const fs::path& index) {
             fs::remove(index);
             fs::create_directories(index);
         }},
        {"a link to a file elsewhere",
         [this](const fs::path& index) {
             fs::remove(index);
             write(data_dir() / "elsewhere.html", "x");
             fs::create_symlink(data_dir() / "elsewhere.html", index);
         }},
    };
    for (const auto& [name, spoil] : rows) {
        SCOPED_TRACE(name);
        fs::remove_all(data_dir());
        given("aa", "bb");
        auto manager = make_manager();
        // The start page is spoiled after the manager is made, so it is checked at activation, not
        // at load.
        spoil(bundles_dir() / "bb" / "index.html");
        const OtaState before = on_disk();
        EXPECT_EQ(run(manager->activate_and_reload()),
                  std::unexpected(std::string("Pending bundle bb has no index.html")));
        EXPECT_EQ(on_disk(), before);
        EXPECT_EQ(run(manager->state()), before);
        EXPECT_EQ(manager->active_bundle(), "aa");
        EXPECT_TRUE(fs::exists(bundles_dir() / "aa" / "index.html"));
    }
    // This is checked once after all rows: no refused activation navigated the window.
    EXPECT_TRUE(window->urls().empty());
}

TEST_F(OtaActivation, SameHashOrUnusableOldHashRemovesNothing) {
    struct Row {
        const char* name;
        std::string active;
    };
    // An empty hash named the bundles directory itself: activating over it deleted every bundle.
    for (const Row& row :
         {Row{"same hash", "bb"}, Row{"empty hash", ""}, Row{"not hex", "../bb"}}) {
        SCOPED_TRACE(row.name);
        fs::remove_all(data_dir());
        given(row.active, "bb");
        auto manager = make_manager();
        write(bundles_dir() / "cc" / "index.html", "other");
        ASSERT_OK(run(manager->activate_pending()));
        EXPECT_EQ(read(bundles_dir() / "bb" / "index.html"), "bb");
        EXPECT_EQ(read(bundles_dir() / "cc" / "index.html"), "other");
        EXPECT_EQ(on_disk().active_bundle_hash, "bb");
    }
}

TEST_F(OtaActivation, ReloadNavigatesTheWindowOrTellsThePage) {
    given(std::nullopt, "bb");
    auto manager = make_manager();
    ASSERT_OK(run(manager->activate_and_reload()));
    EXPECT_EQ(window->urls(), std::vector<std::string>{"ota://localhost/"});
    EXPECT_TRUE(events->events().empty());

    given("bb", "cc");
    // With no window, the page is told through an "ota-reload" event with a null payload.
    window->exists = false;
    manager = make_manager();
    ASSERT_OK(run(manager->activate_and_reload()));
    ASSERT_EQ(events->events().size(), 1u);
    EXPECT_EQ(events->events()[0].name, "ota-reload");
    EXPECT_EQ(events->events()[0].payload, nullptr);

    given("cc", "dd");
    // The navigation failure is reported, but the state on disk already names dd, so the next call
    // finds nothing pending.
    window->failure = "no web view";
    manager = make_manager();
    EXPECT_EQ(run(manager->activate_and_reload()),
              std::unexpected(std::string("Failed to navigate: no web view")));
    EXPECT_EQ(on_disk().active_bundle_hash, "dd") << "the activation stands";

    EXPECT_EQ(run(manager->activate_and_reload()),
              std::unexpected(std::string("No pending bundle to activate")));
}

TEST_F(OtaActivation, ResetReturnsToTheBuiltInFrontEnd) {
    given("aa", "bb");
    // A partial download directory goes too, since reset removes the whole bundles directory.
    write(bundles_dir() / ".downloading-cc" / "x", "x");
    auto manager = make_manager();
    ASSERT_OK(run(manager->reset()));
    EXPECT_FALSE(fs::exists(bundles_dir()));
    EXPECT_EQ(on_disk(), fresh_ota_state());
    EXPECT_EQ(manager->active_bundle(), std::nullopt);
    EXPECT_EQ(run(manager->status()), OtaStatus{});
}

TEST_F(OtaActivation, StartupNavigationTable) {
    struct Row {
        const char* name;
        std::optional<std::string> active;
        bool remove_index;
        std::optional<std::string> address;
        bool reset;
    };
    const std::vector<Row> rows = {
        {"no active bundle", std::nullopt, false, std::nullopt, false},
        {"active with its index page", "aa", false, "ota://localhost/", false},
        {"active without its index page", "aa", true, std::nullopt, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(data_dir());
        // Each row starts from an empty data directory with pending bb; only the row without its
        // index page expects a reset back to the fresh state.
        given(row.active, "bb");
        if (row.remove_index) fs::remove(bundles_dir() / *row.active / "index.html");
        auto manager = make_manager();
        EXPECT_EQ(startup_address(manager, rt.executor()), row.address);
        if (row.reset) {
            EXPECT_EQ(on_disk(), fresh_ota_state());
            EXPECT_FALSE(fs::exists(bundles_dir()));
            EXPECT_EQ(manager->active_bundle(), std::nullopt);
        } else {
            // Without a reset, the pending bundle is left as it was given.
            EXPECT_EQ(on_disk().pending_bundle_hash, "bb");
        }
    }
    // A null manager keeps the built-in front-end.
    EXPECT_EQ(startup_address(nullptr, rt.executor()), std::nullopt);
}

}  // namespace
}  // namespace qorb::app::ota::testing

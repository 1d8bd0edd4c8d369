// The seven page commands: their names, the status they answer with, the missing manager, and
// the whole road (check, download, activate and reload, reset) as the page drives it.
#include "app/src/ota/commands.hpp"

#include <gtest/gtest.h>

#include <map>

#include "app/src/ota/scheme.hpp"
#include "app/src/ota/tests/ota_fixture.hpp"

namespace qorb::app::ota::testing {
namespace {

using Json = nlohmann::json;

// Fixture that turns the command list into a map keyed by name and runs any one command to
// completion on the fixture's runtime.
class OtaCommands : public OtaTest {
  protected:
    // emplace ignores a repeated name, so a duplicate in ota_commands would make the map smaller
    // and fail the size check of seven.
    std::map<std::string, TaskCommand> commands(ManagerSource source) {
        std::map<std::string, TaskCommand> out;
        for (auto& [name, command] : ota_commands(std::move(source))) out.emplace(name, command);
        return out;
    }
    // Each call builds a fresh CommandCall from the name and args and drives the returned
    // awaitable through OtaTest::run; all.at throws for an unknown name, which fails the test.
    Outcome call(std::map<std::string, TaskCommand>& all, const std::string& name,
                 Json args = Json::object()) {
        return run(all.at(name)(CommandCall{name, std::move(args)}));
    }
};

TEST_F(OtaCommands, EveryCommandNeedsTheManager) {
    // An empty shared_ptr from the source stands for a manager that was never built.
    auto all = commands([] { return std::shared_ptr<OtaManager>(); });
    ASSERT_EQ(all.size(), 7u);
    for (const char* name :
         {"ota_check_update", "ota_get_status", "ota_download_update", "ota_activate_pending",
          "ota_reset", "ota_hot_reload", "ota_download_and_reload"}) {
        // ota_check_update gets a valid text jsVersion so that its argument check passes and the
        // missing-manager error is what it returns; the other six take no arguments.
        auto args =
            std::string(name) == "ota_check_update" ? Json{{"jsVersion", "1"}} : Json::object();
        EXPECT_EQ(call(all, name, args),
                  std::unexpected(std::string("OTA manager not initialized")))
            << name;
    }
}

TEST_F(OtaCommands, CheckNeedsATextVersionBeforeAnythingElse) {
    // Stays false only if the source is never called, which proves the argument check comes before
    // the manager lookup.
    bool asked = false;
    auto all = commands([&] {
        asked = true;
        return std::shared_ptr<OtaManager>();
    });
    // Three failing shapes: the key missing, a number, and null. Only the start of the error text
    // is fixed; the rest is free.
    for (const Json& args :
         {Json::object(), Json{{"jsVersion", 5}}, Json{{"jsVersion", nullptr}}}) {
        auto got = call(all, "ota_check_update", args);
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(
            got.error().starts_with("invalid args `jsVersion` for command `ota_check_update`"))
            << got.error();
    }
    EXPECT_FALSE(asked);
}

TEST_F(OtaCommands, FreshStatusHasEveryKeyInItsOrder) {
    // A manager that has checked nothing: both flags false and every other field null.
    auto manager = make_manager();
    auto all = commands([manager] { return manager; });
    auto status = call(all, "ota_get_status");
    ASSERT_TRUE(status.has_value());
    // Compared as text: the page receives the keys in this order.
    EXPECT_EQ(status->dump(),
              R"({"hasUpdate":false,"hasPending":false,"activeVersion":null,)"
              R"("currentBundleHash":null,"pendingVersion":null,"pendingBundleHash":null,)"
              R"("releaseNotes":null})");
}

TEST_F(OtaCommands, TheWholeRoad) {
    auto bundle = publish({{"index.html", "<p>v2</p>", ""}, {"app.js", "v2()", ""}},
                          {.version = "2.0.0", .release_notes = "New look"});
    auto manager = make_manager();
    auto all = commands([manager] { return manager; });

    // The check with 1.0.0 finds the published 2.0.0. pendingVersion and pendingBundleHash come
    // from the manifest before anything is downloaded, while hasPending stays false.
    auto status = call(all, "ota_check_update", {{"jsVersion", "1.0.0"}});
    ASSERT_TRUE(status.has_value()) << status.error();
    // ordered_json keeps insertion order, so comparing the dumps also checks the key order.
    EXPECT_EQ(status->dump(), (nlohmann::ordered_json{{"hasUpdate", true},
                                                      {"hasPending", false},
                                                      {"activeVersion", nullptr},
                                                      {"currentBundleHash", nullptr},
                                                      {"pendingVersion", "2.0.0"},
                                                      {"pendingBundleHash", bundle.bundle_hash},
                                                      {"releaseNotes", "New look"}})
                                  .dump());

    // A successful download answers null and afterwards reports hasPending.
    EXPECT_EQ(call(all, "ota_download_update"), Json(nullptr));
    EXPECT_EQ(call(all, "ota_get_status")->at("hasPending"), true);
    // The hot reload activates the pending bundle and navigates the recording window once, to the
    // scheme's root, which now serves the new index.html.
    EXPECT_EQ(call(all, "ota_hot_reload"), Json(nullptr));
    EXPECT_EQ(window->urls(), std::vector<std::string>{"ota://localhost/"});
    EXPECT_EQ(serve_ota_asset(manager.get(), "/").body, "<p>v2</p>");

    // The update stays reported after activation, taken from the manifest still held.
    status = call(all, "ota_get_status");
    EXPECT_EQ(status->at("hasUpdate"), true);
    EXPECT_EQ(status->at("hasPending"), false);
    EXPECT_EQ(status->at("pendingVersion"), "2.0.0");
    EXPECT_EQ(status->at("activeVersion"), "2.0.0");
    EXPECT_EQ(status->at("currentBundleHash"), bundle.bundle_hash);

    // Nothing is pending any more, because the hot reload already activated the bundle.
    EXPECT_EQ(call(all, "ota_activate_pending"),
              std::unexpected(std::string("No pending bundle to activate")));

    // The next start shows the bundle; a reset returns to the built-in front-end at the one after.
    auto restarted = make_manager();
    EXPECT_EQ(startup_address(restarted, rt.executor()), "ota://localhost/");
    auto again = commands([restarted] { return restarted; });
    // After the reset, the restarted manager stops serving at once, and a third manager built
    // afterwards has no startup address.
    EXPECT_EQ(call(again, "ota_reset"), Json(nullptr));
    EXPECT_EQ(serve_ota_asset(restarted.get(), "/").status, 404);
    EXPECT_EQ(startup_address(make_manager(), rt.executor()), std::nullopt);
}

TEST_F(OtaCommands, DownloadAndReload) {
    auto manager = make_manager();
    auto all = commands([manager] { return manager; });
    // Before any check there is nothing to download, and the window is never navigated.
    EXPECT_EQ(call(all, "ota_download_and_reload"),
              std::unexpected(std::string("No pending update")));
    EXPECT_TRUE(window->urls().empty());

    publish({{"index.html", "<p>v3</p>", ""}}, {.version = "3"});
    ASSERT_TRUE(call(all, "ota_check_update", {{"jsVersion", "1"}}).has_value());
    // With the window reported gone, navigate returns false, and the reload is signalled as
    // exactly one ota-reload event on the sink.
    window->exists = false;
    EXPECT_EQ(call(all, "ota_download_and_reload"), Json(nullptr));
    ASSERT_EQ(events->events().size(), 1u);
    EXPECT_EQ(events->events()[0].name, "ota-reload");
    EXPECT_EQ(serve_ota_asset(manager.get(), "/").body, "<p>v3</p>");
}

}  // namespace
}  // namespace qorb::app::ota::testing

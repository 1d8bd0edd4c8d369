// The update check against the loopback update service: the request it sends, the answers it
// accepts, and every refusal with its exact text, in the order the checks are made.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/src/ota/tests/ota_fixture.hpp"
#include "common/testing/resident_memory.hpp"

namespace qorb::app::ota::testing {
namespace {

using Json = nlohmann::ordered_json;

// Builds the check answer body; the signature is any JSON value, so the tests can send null, a
// string or a wrong signature.
std::string body_of(const std::string& manifest, const Json& signature) {
    Json body;
    body["manifest"] = manifest;
    body["signature"] = signature;
    return body.dump();
}

// A manifest text as the service writes it, with one field changed or dropped.
std::string manifest_text(const std::function<void(Json&)>& change = {}) {
    // The manifest is dumped with two-space indentation, and these exact bytes are what
    // signed_body signs; any other serialisation of the same object fails verification.
    Json m;
    m["version"] = "2.0.0";
    m["bundleHash"] = "abcdef";
    m["assetsUrl"] = "bundles/2.0.0";
    m["assets"] = Json::array({{{"path", "index.html"}, {"hash", std::string(64, 'a')}}});
    m["releaseNotes"] = "Faster";
    m["createdAt"] = "2026-01-01T00:00:00Z";
    if (change) change(m);
    return m.dump(2);
}

std::string signed_body(const std::string& manifest) {
    // Signs the exact manifest text with the test key, so the body verifies only against that key.
    return body_of(manifest, kit::sign(manifest, kit::test_key()));
}

class OtaCheck : public OtaTest {
  protected:
    // Replaces the check route's answer; every later request gets this status and body.
    void answer(int status, std::string body) {
        server.route(kit::check_path(), {.statuses = {status}, .body = std::move(body)});
    }
    // The version passed here is the page's own; with an active bundle, the check sends the
    // bundle's version instead, as QueryOrderAndEncoding shows.
    Result check(const std::shared_ptr<OtaManager>& m, std::string version = "1.0.0") {
        return run(m->check_update(std::move(version)));
    }
};

TEST_F(OtaCheck, AcceptsASignedManifestAndReportsItInTheStatus) {
    auto manager = make_manager();
    answer(200, signed_body(manifest_text()));
    ASSERT_OK(check(manager));
    OtaStatus expected;
    expected.has_update = true;
    expected.pending_version = "2.0.0";
    expected.pending_bundle_hash = "abcdef";
    expected.release_notes = "Faster";
    EXPECT_EQ(run(manager->status()), expected);
    EXPECT_EQ(events->events().size(), 0u);
    // The check fills the status from the manifest fields, emits no event and creates no bundle
    // directory.
    EXPECT_FALSE(fs::exists(bundles_dir())) << "a check downloads nothing";

    // Without release notes, and with any 2xx status.
    answer(203, signed_body(manifest_text([](Json& m) { m.erase("releaseNotes"); })));
    ASSERT_OK(check(manager));
    EXPECT_EQ(run(manager->status()).release_notes, std::nullopt);
}

TEST_F(OtaCheck, NoContentClearsAnEarlierUpdate) {
    auto manager = make_manager();
    answer(200, signed_body(manifest_text()));
    ASSERT_OK(check(manager));
    // An empty 204 answer means there is no update and resets the status to its default.
    answer(204, "");
    ASSERT_OK(check(manager));
    EXPECT_EQ(run(manager->status()), OtaStatus{});
}

TEST_F(OtaCheck, RefusalTableKeepsTheEarlierUpdate) {
    const std::string good = manifest_text();
    const std::string good_signature = kit::sign(good, kit::test_key());
    // A key from another seed signs well-formed signatures that do not verify under the test key.
    const auto other_key = kit::key_from_seed(std::string(32, 'x'));

    struct Row {
        const char* name;
        int status;
        std::string body;
        std::string error;
        // Rows that give a fifth value configure that public key instead of the test key.
        std::string key = kit::test_key().public_key_base64();
    };
    // A 64-byte signature is 88 base64 characters ending in "=="; cutting it to 86 drops the
    // padding and fails decoding, while 84 characters decode to 63 bytes and fail only
    // verification. Likewise, a 32-byte key is 44 characters with one "=", so 43 characters lose
    // the padding. "AAAA" decodes but is not a key's length, so it fails at verification, not
    // decoding.
    const std::vector<Row> rows = {
        {"server error", 500, "", "Server returned 500 Internal Server Error"},
        {"not found", 404, "", "Server returned 404 Not Found"},
        {"redirect not followed to a page", 302, "", "Server returned 302 Found"},
        {"body not JSON", 200, "<html>", "Failed to parse check response: "},
        {"no manifest", 200, R"({"signature":"x"})",
         "Failed to parse check response: missing field `manifest`"},
        {"manifest given twice", 200, R"({"manifest":"{}","manifest":"{}","signature":null})",
         "Failed to parse check response: duplicate field `manifest`"},
        {"missing signature", 200, Json{{"manifest", good}}.dump(),
         "OTA manifest missing signature (pubkey configured)"},
        {"null signature", 200, body_of(good, nullptr),
         "OTA manifest missing signature (pubkey configured)"},
        {"bad key base64", 200, body_of(good, good_signature),
         "Invalid pubkey base64: ", "not base64!"},
        {"key without padding", 200, body_of(good, good_signature),
         "Invalid pubkey base64: ", kit::test_key().public_key_base64().substr(0, 43)},
        {"bad signature base64", 200, body_of(good, "%%%"), "Invalid signature base64: "},
        {"signature without padding", 200, body_of(good, good_signature.substr(0, 86)),
         "Invalid signature base64: "},
        {"short signature", 200, body_of(good, good_signature.substr(0, 84)),
         "OTA manifest signature verification failed"},
        {"signed by another key", 200, body_of(good, kit::sign(good, other_key)),
         "OTA manifest signature verification failed"},
        {"key of another length", 200, body_of(good, good_signature),
         "OTA manifest signature verification failed", "AAAA"},
        {"re-serialised manifest", 200, body_of(Json::parse(good).dump(), good_signature),
         "OTA manifest signature verification failed"},
        {"trailing newline added", 200, body_of(good + "\n", good_signature),
         "OTA manifest signature verification failed"},
        {"missing createdAt", 200,
         signed_body(manifest_text([](Json& m) { m.erase("createdAt"); })),
         "Failed to parse manifest: missing field `createdAt`"},
        {"assets not a list", 200, signed_body(manifest_text([](Json& m) { m["assets"] = 1; })),
         "Failed to parse manifest: "},
        {"absolute assetsUrl", 200,
         signed_body(manifest_text([](Json& m) { m["assetsUrl"] = "https://elsewhere/b"; })),
         "Invalid assetsUrl in manifest: https://elsewhere/b"},
        {"assetsUrl with ..", 200,
         signed_body(manifest_text([](Json& m) { m["assetsUrl"] = "bundles/../private"; })),
         "Invalid assetsUrl in manifest: bundles/../private"},
        {"assetsUrl from the root", 200,
         signed_body(manifest_text([](Json& m) { m["assetsUrl"] = "/bundles"; })),
         "Invalid assetsUrl in manifest: /bundles"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto o = options();
        o.service.public_key = row.key;
        auto manager = make_manager(std::move(o));
        // An earlier update, found when the key allows it, survives the refusal.
        answer(200, signed_body(good));
        // With another key the earlier signed answer would be refused, so only rows on the test
        // key set up a prior update; for the others, before is the default status.
        if (row.key == kit::test_key().public_key_base64()) ASSERT_OK(check(manager));
        const OtaStatus before = run(manager->status());
        const std::string state_before = read(state_file());

        answer(row.status, row.body);
        auto got = check(manager);
        ASSERT_FALSE(got.has_value());
        // Texts ending in ": " have a parser message after the prefix, so they are matched by
        // prefix only.
        if (row.error.ends_with(": "))
            EXPECT_TRUE(got.error().starts_with(row.error)) << got.error();
        else
            EXPECT_EQ(got.error(), row.error);
        // A refusal leaves the status, the state file and the bundles directory exactly as they
        // were.
        EXPECT_EQ(run(manager->status()), before);
        EXPECT_EQ(read(state_file()), state_before);
        EXPECT_FALSE(fs::exists(bundles_dir())) << "a check writes nothing";
    }
}

TEST_F(OtaCheck, TransportFailureIsReportedWithoutRetry) {
    auto o = options();
    {
        // The server is destroyed at the end of this block, so its port is closed when the check
        // runs.
        http::testing::FixtureServer gone;  // a port that was just free, now closed again
        o.service.base_url = gone.url("");
    }
    auto manager = make_manager(std::move(o));
    auto got = check(manager);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().starts_with("Request failed: ")) << got.error();
}

TEST_F(OtaCheck, QueryOrderAndEncoding) {
    answer(204, "");
    auto manager = make_manager();
    // The version holds a space and reserved characters to exercise the query encoding.
    ASSERT_OK(check(manager, "1.0 beta/2&x=y+z~"));

    // With an active bundle the bundle's own version is sent, not the page's.
    write(state_file(),
          R"({"activeBundleHash":"AbC1","activeVersion":"3.1.0","binaryVersion":"0.9.2"})");
    // This manager loads the state written just above, so its check sends bundle AbC1 and version
    // 3.1.0 whatever version the page passes.
    auto active = make_manager();
    ASSERT_OK(check(active, "1.0.0"));

    auto requests = server.requests(kit::check_path());
    ASSERT_EQ(requests.size(), 2u);
    const std::string path = kit::check_path();
    EXPECT_EQ(path, "/updates/net.qorb.app/webview-ota/check");
    EXPECT_EQ(requests[0].method, "GET");
    // The parameters come in a fixed order: jsVersion, binaryVersion, currentBundleHash (sent
    // empty without an active bundle), runtimeVersion, os. The space becomes "+", and "/", "&",
    // "=", "+" and "~" are percent-encoded, "~" included.
    EXPECT_EQ(requests[0].target,
              path +
                  "?jsVersion=1.0+beta%2F2%26x%3Dy%2Bz%7E&binaryVersion=0.9.2&currentBundleHash=&"
                  "runtimeVersion=9&os=macos");
    EXPECT_EQ(requests[1].target,
              path +
                  "?jsVersion=3.1.0&binaryVersion=0.9.2&currentBundleHash=AbC1&runtimeVersion=9&"
                  "os=macos");
    // The agent carries kBinaryVersion, and the GET sends no body.
    EXPECT_EQ(requests[0].header("User-Agent"), "QORB-webview/0.9.2");
    EXPECT_EQ(requests[0].body_bytes, 0u);
}

TEST_F(OtaCheck, AnAnswerOverOneMebibyteIsRefusedWithoutBeingHeld) {
    auto manager = make_manager();
    // A 256 MiB generated body must fail at the 1048576-byte limit, which is kMaxCheckAnswerBytes.
    server.route(kit::check_path(), {.generated_length = 256 * 1024 * 1024});
    qorb::testing::reset_peak_resident();
    const long before = qorb::testing::resident_kib();
    EXPECT_EQ(check(manager), std::unexpected(std::string(
                                  "Failed to parse check response: the response body is larger "
                                  "than 1048576 bytes")));
    // Memory is compared only when kResidentSizeTellsUse is set; growth under 64 MiB shows the
    // body was never held whole.
    if (qorb::testing::kResidentSizeTellsUse) {
        EXPECT_LT(qorb::testing::peak_resident_kib() - before, 64 * 1024);
    }

    // A manifest listing more files than a bundle may have is refused whole.
    answer(200, signed_body(manifest_text([](Json& m) {
               m["assets"] = Json::array();
               // i runs from 0 through kMaxBundleAssets inclusive, which makes 4097 assets, one
               // over the limit.
               for (std::size_t i = 0; i <= kMaxBundleAssets; ++i)
                   m["assets"].push_back(
                       {{"path", fmt::format("f{}", i)}, {"hash", std::string(64, 'a')}});
           })));
    EXPECT_EQ(check(manager),
              std::unexpected(
                  std::string("Failed to parse manifest: more than 4096 assets in the bundle")));
    // The refused manifest leaves no update in the status.
    EXPECT_EQ(run(manager->status()), OtaStatus{});
}

// The service decides from the query what to offer: a signed manifest is taken whatever its
// version says against the active bundle's, so the service can send the bundle in use again or
// take the front-end back to an earlier one.
TEST_F(OtaCheck, AnyVersionIsAcceptedWhateverTheActiveOne) {
    // Each row pairs the active version with the offered one; the check compares neither, so every
    // row is accepted.
    const std::pair<const char*, const char*> rows[] = {
        {"2.0.0", "2.0.1"},      {"2.0.0", "2.0.0"},  // the bundle in use again
        {"2.0.0", "1.9.9"},                           // a rollback
        {"2.0.0", "2.0.0-rc.1"},                      // a pre-release of the version in use
        {"build-7", "build-7"},  {"2.0.0", "latest"},
    };
    for (const auto& [active, offered] : rows) {
        SCOPED_TRACE(fmt::format("{} -> {}", active, offered));
        // The active bundle is the one the manifest names.
        write(state_file(), fmt::format(R"({{"activeBundleHash":"abcdef","activeVersion":"{}",)"
                                        R"("binaryVersion":"0.9.2"}})",
                                        active));
        // A new manager per row loads that row's state file.
        auto manager = make_manager();
        answer(200, signed_body(manifest_text([&](Json& m) { m["version"] = offered; })));
        EXPECT_OK(check(manager));
        const OtaStatus status = run(manager->status());
        EXPECT_TRUE(status.has_update);
        EXPECT_EQ(status.pending_version, offered);
        EXPECT_EQ(status.pending_bundle_hash, "abcdef");
    }
}

// A base without scheme and host, with another scheme, or with no host fails before anything is
// sent.
TEST_F(OtaCheck, InvalidBaseAddressSendsNothing) {
    // The empty address is what a build without update settings has.
    for (const char* base : {"", "updates.example", "ftp://updates.example", "http://"}) {
        SCOPED_TRACE(base);
        auto o = options();
        o.service.base_url = base;
        auto manager = make_manager(std::move(o));
        auto got = check(manager);
        ASSERT_FALSE(got.has_value());
        EXPECT_TRUE(got.error().starts_with("Invalid URL: ")) << got.error();
    }
    // Across all rows, the fixture server received no request.
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace qorb::app::ota::testing

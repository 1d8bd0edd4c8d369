// The "ota" scheme: which file of the active bundle each address gives, what is refused, and
// the one header every answer carries.
#include "app/src/ota/scheme.hpp"

#include <gtest/gtest.h>

#include <future>

#include "app/src/ota/tests/ota_fixture.hpp"

namespace qorb::app::ota::testing {
namespace {

class OtaScheme : public OtaTest {
  protected:
    // Writes a state whose active bundle is the mixed-case hash Ab12, then files covering a space
    // in a name, a dot file, no extension, an unknown extension and an empty subdirectory.
    std::shared_ptr<OtaManager> with_active_bundle() {
        write(state_file(), R"({"activeBundleHash":"Ab12","binaryVersion":"0.9.2"})");
        const fs::path dir = bundles_dir() / "Ab12";
        write(dir / "index.html", "<p>bundle</p>");
        write(dir / "js/app.js", "run()");
        write(dir / "img/Logo.PNG", "png bytes");
        write(dir / "data.unknownext", "raw");
        write(dir / "my file.txt", "spaced");
        write(dir / "noext", "plain");
        write(dir / ".hidden", "dot");
        fs::create_directories(dir / "sub");
        return make_manager();
    }
};

TEST_F(OtaScheme, AnswerTable) {
    auto manager = with_active_bundle();
    struct Row {
        std::string path;
        int status;
        std::string media_type;
        std::string body;
    };
    // "" serves the index just as "/" does. Extension case does not matter (.PNG is image/png).
    // %20 is not decoded, so "my file.txt" is not found. Directories are not found. Any "..", a
    // backslash or a doubled leading slash is forbidden.
    const std::vector<Row> rows = {
        {"/", 200, "text/html", "<p>bundle</p>"},
        {"", 200, "text/html", "<p>bundle</p>"},
        {"/index.html", 200, "text/html", "<p>bundle</p>"},
        {"/js/app.js", 200, "text/javascript", "run()"},
        {"/img/Logo.PNG", 200, "image/png", "png bytes"},
        {"/data.unknownext", 200, "application/octet-stream", "raw"},
        {"/noext", 200, "application/octet-stream", "plain"},
        {"/.hidden", 200, "application/octet-stream", "dot"},
        {"/my%20file.txt", 404, "text/plain", "Not Found"},
        {"/missing.js", 404, "text/plain", "Not Found"},
        {"/sub", 404, "text/plain", "Not Found"},
        {"/sub/", 404, "text/plain", "Not Found"},
        {"/../state.json", 403, "text/plain", "Forbidden"},
        {"/a..b.js", 403, "text/plain", "Forbidden"},
        {"/js\\app.js", 403, "text/plain", "Forbidden"},
        {"//etc/passwd", 403, "text/plain", "Forbidden"},
        {"//", 403, "text/plain", "Forbidden"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path);
        auto answer = serve_ota_asset(manager.get(), row.path);
        EXPECT_EQ(answer.status, row.status);
        EXPECT_EQ(answer.media_type, row.media_type);
        EXPECT_EQ(answer.body, row.body);
        // The media type is carried apart from headers, so an empty headers list means no extra
        // header.
        EXPECT_TRUE(answer.headers.empty()) << "Content-Type is the only header";
    }
}

// Only the files in the bundle's own directory are served: a link placed inside it is not
// followed, wherever it points.
TEST_F(OtaScheme, LinksInsideTheBundleAreNotFollowed) {
    auto manager = with_active_bundle();
    const fs::path dir = bundles_dir() / "Ab12";
    write(data_dir() / "secret.txt", "outside");
    fs::create_directories(data_dir() / "outside-dir");
    write(data_dir() / "outside-dir" / "x.js", "outside");
    // Three links: to a file outside, to a file inside the bundle, and to a directory outside. All
    // are 404, even the one to the bundle's own index.html.
    fs::create_symlink(data_dir() / "secret.txt", dir / "secret.txt");
    fs::create_symlink(dir / "index.html", dir / "alias.html");
    fs::create_symlink(data_dir() / "outside-dir", dir / "linked");
    for (const char* path : {"/secret.txt", "/alias.html", "/linked/x.js"}) {
        auto answer = serve_ota_asset(manager.get(), path);
        EXPECT_EQ(answer.status, 404) << path;
        EXPECT_EQ(answer.body, "Not Found") << path;
    }
    // Ordinary files still serve, so the 404s come from the links and not from a broken bundle.
    EXPECT_EQ(serve_ota_asset(manager.get(), "/js/app.js").status, 200);

    // The bundle's directory itself replaced by a link.
    fs::rename(dir, bundles_dir() / "real");
    fs::create_symlink(bundles_dir() / "real", dir);
    // With the bundle directory itself a link, even the index is not found.
    EXPECT_EQ(serve_ota_asset(manager.get(), "/").status, 404);
}

TEST_F(OtaScheme, WithoutAnActiveBundleOrManagerEverythingIsNotFound) {
    auto manager = make_manager();
    // Both a manager with no active bundle and no manager at all give the same 404.
    for (const OtaManager* m :
         {static_cast<const OtaManager*>(manager.get()), static_cast<const OtaManager*>(nullptr)}) {
        auto answer = serve_ota_asset(m, "/");
        EXPECT_EQ(answer.status, 404);
        EXPECT_EQ(answer.media_type, "text/plain");
        EXPECT_EQ(answer.body, "Not Found");
    }
    // Refusals come before the manager is looked at.
    EXPECT_EQ(serve_ota_asset(nullptr, "/..").status, 403);
}

TEST_F(OtaScheme, AfterAResetTheBundleIsNoLongerServed) {
    auto manager = with_active_bundle();
    ASSERT_EQ(serve_ota_asset(manager.get(), "/").status, 200);
    // Reset clears the active bundle, so the same manager stops serving it at once.
    ASSERT_OK(run(manager->reset()));
    EXPECT_EQ(serve_ota_asset(manager.get(), "/").status, 404);
}

TEST_F(OtaScheme, HandlerAnswersEachRequestOnTheRuntime) {
    auto manager = with_active_bundle();
    // The handler gets the manager through the source and answers on rt's executor; each responder
    // fulfils a promise, so the futures wait for the answers.
    auto handler = ota_scheme_handler(rt.executor(), [manager] { return manager; });
    std::vector<std::future<webview::SchemeResponse>> answers;
    for (const char* path : {"/", "/js/app.js", "/missing"}) {
        auto promise = std::make_shared<std::promise<webview::SchemeResponse>>();
        answers.push_back(promise->get_future());
        // Request fields in order: the full URL, the path, the method.
        handler({std::string("ota://localhost") + path, path, "GET"},
                webview::SchemeResponder(
                    [promise](webview::SchemeResponse r) { promise->set_value(std::move(r)); }));
    }
    EXPECT_EQ(answers[0].get().body, "<p>bundle</p>");
    EXPECT_EQ(answers[1].get().media_type, "text/javascript");
    EXPECT_EQ(answers[2].get().status, 404);
}

}  // namespace
}  // namespace qorb::app::ota::testing

#pragma once
// An application whose "qorb" scheme serves the fixture site, with one window on its index page.
#include <gtest/gtest.h>

#include "platform/webview/app.hpp"
#include "platform/webview/tests/gui_environment.hpp"

QORB_EMBEDDED_ASSETS(webview_fixture_site)

namespace qorb::webview::testing {

inline constexpr const char* kIndex = "qorb://localhost/";

class GuiTest : public ::testing::Test {
  protected:
    void SetUp() override {
        app_ = std::make_unique<App>();
        app_->register_scheme("qorb", asset_scheme_handler(embedded::webview_fixture_site()));
    }

    void TearDown() override {
        window_.reset();
        app_.reset();
    }

    // Creates the window and waits until its page (the fixture's index by default) has loaded.
    Window& open(WindowOptions options = {}) {
        const std::string url = options.url.empty() ? kIndex : options.url;
        options.title = "qorb test";
        options.width = 480;
        options.height = 360;
        options.url.clear();
        window_ = app_->create_window(std::move(options));
        EXPECT_TRUE(wait_for_load(*window_, url)) << url << " did not load";
        return *window_;
    }

    std::string eval(const std::string& script) {
        return evaluate(*window_, script).value_or("<none>");
    }

    // Waits until the script's JSON result is no longer "null" and returns it.
    std::string eval_when_set(const std::string& script) {
        std::string last;
        run_until([&] {
            last = eval(script);
            return last != "null" && last != "<none>";
        });
        return last;
    }

    std::unique_ptr<App> app_;
    std::shared_ptr<Window> window_;
};

}  // namespace qorb::webview::testing

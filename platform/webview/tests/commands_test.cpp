#include "platform/webview/commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/webview/bridge_script.hpp"

namespace qorb::webview {
namespace {

// Collects the outcomes of the calls it makes.
struct Calls {
    std::vector<Outcome> outcomes;

    Invocation make(std::string command, nlohmann::json args = nlohmann::json::object()) {
        return {command, std::move(args), "qorb://localhost/",
                Responder([this](Outcome o) { outcomes.push_back(std::move(o)); }, command)};
    }
};

TEST(Commands, DispatchByExactNameThenFallbackThenNotFound) {
    Commands commands;
    commands.add("echo", [](Invocation call) { call.responder.resolve(call.args); });
    commands.set_fallback([](Invocation& call) {
        if (call.command != "vpn_get_app_version") return false;
        call.responder.resolve("0.9.2");
        return true;
    });

    Calls calls;
    commands.dispatch(calls.make("echo", {{"a", 1}}));
    commands.dispatch(calls.make("vpn_get_app_version"));
    commands.dispatch(calls.make("Echo"));  // names are case-sensitive
    commands.dispatch(calls.make("nothing"));

    ASSERT_EQ(calls.outcomes.size(), 4u);
    EXPECT_EQ(calls.outcomes[0].value(), (nlohmann::json{{"a", 1}}));
    EXPECT_EQ(calls.outcomes[1].value(), "0.9.2");
    EXPECT_EQ(calls.outcomes[2].error(), "command Echo not found");
    EXPECT_EQ(calls.outcomes[3].error(), "command nothing not found");
}

TEST(Commands, AnswersOnceFromAnyThreadAndNeverLeavesACallPending) {
    Commands commands;
    std::thread worker;
    commands.add("later", [&worker](Invocation call) {
        worker = std::thread([r = std::move(call.responder)]() mutable {
            r.reject("failed later");
            r.resolve(1);  // a second answer is dropped
        });
    });
    commands.add("forgotten", [](Invocation) {});

    Calls calls;
    commands.dispatch(calls.make("later"));
    worker.join();
    commands.dispatch(calls.make("forgotten"));

    ASSERT_EQ(calls.outcomes.size(), 2u);
    EXPECT_EQ(calls.outcomes[0].error(), "failed later");
    EXPECT_EQ(calls.outcomes[1].error(), "command forgotten did not answer");
}

TEST(BridgeScript, TrustedSchemeCheck) {
    const std::vector<std::string> trusted{"qorb", "ota"};
    const struct {
        const char* uri;
        bool trusted;
    } cases[] = {
        {"qorb://localhost/index.html", true}, {"OTA://localhost/", true},
        {"data:text/html,<p>x</p>", false},    {"about:blank", false},
        {"https://qorb.example/", false},      {"qorbx://localhost/", false},
        {"otaqorb://localhost/", false},       {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(uri_has_scheme(c.uri, trusted), c.trusted) << c.uri;
}

TEST(BridgeScript, TextsAreQuotedForTheScript) {
    EXPECT_EQ(reply_envelope(true, R"({"a":[1,null]})"), R"({"ok":true,"value":{"a":[1,null]}})");
    EXPECT_EQ(reply_envelope(false, "bad \"quote\"\n"),
              R"({"ok":false,"error":"bad \"quote\"\n"})");
    EXPECT_EQ(
        emit_script("tray-navigate", R"("/speedtest")"),
        R"(window.__qorbRelay && window.__qorbRelay.emit("tray-navigate", "\"/speedtest\"");)");
    // A hostile event name cannot break out of its string.
    EXPECT_EQ(emit_script("x\"); alert(1); (\"", "null"),
              R"(window.__qorbRelay && window.__qorbRelay.emit("x\"); alert(1); (\"", "null");)");
    EXPECT_NE(relay_script({"qorb", "ota"})
                  .find(R"(["qorb:","ota:"].includes(window.location.protocol))"),
              std::string::npos);
}

}  // namespace
}  // namespace qorb::webview

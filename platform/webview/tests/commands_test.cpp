#include "platform/webview/commands.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/webview/bridge_script.hpp"

namespace qorb::webview {
namespace {

// Collects the outcomes of the calls it makes.
struct Calls {
    // Outcomes in the order the responders delivered them; each holds either a value or an error
    // text.
    std::vector<Outcome> outcomes;

    Invocation make(std::string command, nlohmann::json args = nlohmann::json::object()) {
        // The responder also gets the command name, as its error texts such as command forgotten
        // did not answer show. It captures this, so a Calls must outlive every invocation it
        // makes.
        return {command, std::move(args), "qorb://localhost/",
                Responder([this](Outcome o) { outcomes.push_back(std::move(o)); }, command)};
    }
};

TEST(Commands, DispatchByExactNameThenFallbackThenNotFound) {
    Commands commands;
    commands.add("echo", [](Invocation call) { call.responder.resolve(call.args); });
    // The fallback takes the invocation by reference and returns whether it answered; when it
    // returns false, dispatch reports the command as not found.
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

TEST(Commands, APluginCommandOutsideThePermittedSetNeverReachesItsHandler) {
    Commands commands;
    int ran = 0;
    commands.add("plugin:os|arch", [&](Invocation call) {
        ++ran;
        call.responder.resolve("x86_64");
    });
    commands.add("plugin:os|secret", [&](Invocation call) {
        ++ran;
        call.responder.resolve("leaked");
    });
    commands.set_fallback([&](Invocation& call) {
        ++ran;
        call.responder.resolve("fallback");
        return true;
    });
    // Only names with the plugin: prefix are put to this predicate, and here only plugin:os|arch
    // passes it.
    commands.set_plugin_permission([](std::string_view name) { return name == "plugin:os|arch"; });

    Calls calls;
    commands.dispatch(calls.make("plugin:os|arch"));
    commands.dispatch(calls.make("plugin:os|secret"));
    commands.dispatch(calls.make("plugin:fs|read_file"));  // no handler, still refused first
    commands.dispatch(calls.make("own_command"));          // not a plug-in command: unchecked

    ASSERT_EQ(calls.outcomes.size(), 4u);
    EXPECT_EQ(calls.outcomes[0].value(), "x86_64");
    EXPECT_EQ(calls.outcomes[1].error(), "command plugin:os|secret not allowed");
    EXPECT_EQ(calls.outcomes[2].error(), "command plugin:fs|read_file not allowed");
    EXPECT_EQ(calls.outcomes[3].value(), "fallback");
    // The 2 counts the arch handler and the fallback for own_command; the secret handler was
    // refused and never ran.
    EXPECT_EQ(ran, 2);
}

TEST(Commands, AnswersOnceFromAnyThreadAndNeverLeavesACallPending) {
    Commands commands;
    std::thread worker;
    commands.add("later", [&worker](Invocation call) {
        // The responder is moved out of the invocation into the worker, so the answer comes after
        // dispatch has returned and from another thread.
        worker = std::thread([r = std::move(call.responder)]() mutable {
            r.reject("failed later");
            r.resolve(1);  // a second answer is dropped
        });
    });
    // The handler lets its invocation go unanswered, and the responder reports that as an error
    // naming the command.
    commands.add("forgotten", [](Invocation) {});

    Calls calls;
    commands.dispatch(calls.make("later"));
    // Joining before the next dispatch fixes the order of outcomes: the worker's answer is in
    // place first.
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
    // Scheme names match without regard to case but must be whole, so OTA matches while qorbx and
    // otaqorb do not, and an empty URI is untrusted.
    for (const auto& c : cases) EXPECT_EQ(uri_has_scheme(c.uri, trusted), c.trusted) << c.uri;
}

TEST(BridgeScript, TextsAreQuotedForTheScript) {
    // A success embeds the value as raw JSON, while an error is written as a JSON string with its
    // quotes and newline escaped.
    EXPECT_EQ(reply_envelope(true, R"({"a":[1,null]})"), R"({"ok":true,"value":{"a":[1,null]}})");
    EXPECT_EQ(reply_envelope(false, "bad \"quote\"\n"),
              R"({"ok":false,"error":"bad \"quote\"\n"})");
    // The payload is already JSON and is quoted once more as a string, so "/speedtest" arrives as
    // an escaped string literal.
    EXPECT_EQ(
        emit_script("tray-navigate", R"("/speedtest")"),
        R"(window.__qorbRelay && window.__qorbRelay.emit("tray-navigate", "\"/speedtest\"");)");
    // A hostile event name cannot break out of its string.
    EXPECT_EQ(emit_script("x\"); alert(1); (\"", "null"),
              R"(window.__qorbRelay && window.__qorbRelay.emit("x\"); alert(1); (\"", "null");)");
    // The relay script compares window.location.protocol with the trusted schemes, each written
    // with its colon in a JSON array.
    EXPECT_NE(relay_script({"qorb", "ota"})
                  .find(R"(["qorb:","ota:"].includes(window.location.protocol))"),
              std::string::npos);
}

}  // namespace
}  // namespace qorb::webview

namespace qorb::webview {
namespace {

// argument decodes args[name] into the requested type and gives either the value or an error text
// naming both the argument and the command.
TEST(Commands, ArgumentsAreDecodedByTypeOrRejectedWithTheirName) {
    Calls calls;
    const Invocation call =
        calls.make("tcp_ping", {{"host", "198.18.0.1"}, {"port", 22}, {"timeoutMs", nullptr}});

    EXPECT_EQ(argument<std::string>(call, "host").value(), "198.18.0.1");
    EXPECT_EQ(argument<std::uint16_t>(call, "port").value(), 22);
    // For an optional type, null and a missing key both give nullopt, while a present value still
    // decodes normally.
    EXPECT_EQ(argument<std::optional<std::uint64_t>>(call, "timeoutMs").value(), std::nullopt);
    EXPECT_EQ(argument<std::optional<std::string>>(call, "absent").value(), std::nullopt);
    EXPECT_EQ(argument<std::optional<std::string>>(call, "host").value(), "198.18.0.1");

    // rfind at position 0 checks only the prefix, leaving the text after it unchecked.
    EXPECT_EQ(argument<std::string>(call, "port")
                  .error()
                  .rfind("invalid args `port` for command `tcp_ping`: ", 0),
              0u);
    EXPECT_EQ(argument<bool>(call, "allow").error(),
              "invalid args `allow` for command `tcp_ping`: missing required key");
    // An optional type still fails when the key holds a value of the wrong type.
    EXPECT_FALSE(argument<std::optional<bool>>(call, "host"));

    // Integers are checked against their type, never truncated or wrapped.
    const Invocation numbers = calls.make("n", {{"neg", -1},
                                                {"big", 70000},
                                                {"frac", 1.5},
                                                {"max", 65535},
                                                {"u64", 18446744073709551615ull}});
    EXPECT_EQ(argument<std::uint16_t>(numbers, "max").value(), 65535);
    EXPECT_EQ(argument<std::int32_t>(numbers, "neg").value(), -1);
    EXPECT_EQ(argument<std::uint64_t>(numbers, "u64").value(), 18446744073709551615ull);
    EXPECT_EQ(argument<std::uint16_t>(numbers, "big").error(),
              "invalid args `big` for command `n`: integer out of range");
    // -1 fails for an unsigned type and the largest uint64 fails for int64: values outside the
    // type's range are refused, never wrapped.
    EXPECT_FALSE(argument<std::uint32_t>(numbers, "neg"));
    EXPECT_FALSE(argument<std::int64_t>(numbers, "u64"));
    // 1.5 is refused for an integer type but decodes as a double.
    EXPECT_EQ(argument<std::uint32_t>(numbers, "frac").error(),
              "invalid args `frac` for command `n`: expected an integer");
    EXPECT_EQ(argument<double>(numbers, "frac").value(), 1.5);
}

}  // namespace
}  // namespace qorb::webview

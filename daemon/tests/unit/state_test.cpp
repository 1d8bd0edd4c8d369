/*
 * Tests how DaemonState is written to and read from its JSON file. It covers the exact pretty
 * text, the rules a loaded file must meet and what is logged on load and on each failing save
 * step. It also checks that a save replaces the file through a temporary file, so the record is
 * never torn. TempDir gives each case a fresh directory, and daemon_state_path picks the file
 * inside it. The last tests check that generated keypairs are base64 X25519 pairs and that
 * ensure_keypair generates and saves a pair only when the state lacks one.
 */
#include "daemon/src/state.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "common/testing/log_capture.hpp"

namespace qorb::daemon {
namespace {

namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        path_ = fs::temp_directory_path() /
                ("qorb-state-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    ~TempDir() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    // Shared by every TempDir in the process, so each instance takes the next number.
    static inline int counter_ = 0;
    fs::path path_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Fills every field except keepalive, which stays unset and serializes as null.
transport::VpnConfig sample_config() {
    transport::VpnConfig c;
    c.private_key = "";
    c.public_key = "pub";
    c.preshared_key = "psk";
    c.endpoint = *common::SocketAddr::parse("198.18.0.1:51820");
    c.addresses = {"10.66.0.2/32"};
    c.allowed_ips = {};
    c.dns = {*common::IpAddr::parse("10.255.255.5")};
    c.mtu = 1420;
    return c;
}

TEST(DaemonStateFile, SavedBytesAreThePrettyRecord) {
    DaemonState state;
    state.private_key = "priv";
    state.dns_filters.ads = true;
    state.dns_filters.social = true;
    state.allow_local_network = true;
    state.last_config = sample_config();
    state.auto_connect = true;
    // Keys appear in declaration order with two-space indents, unset optionals as null, empty
    // arrays as [] and no trailing newline. Parsing the text back must give an equal state.
    EXPECT_EQ(serialize_daemon_state(state),
              "{\n"
              "  \"private_key\": \"priv\",\n"
              "  \"public_key\": null,\n"
              "  \"dns_filters\": {\n"
              "    \"ads\": true,\n"
              "    \"trackers\": false,\n"
              "    \"malware\": false,\n"
              "    \"adult\": false,\n"
              "    \"gambling\": false,\n"
              "    \"social\": true\n"
              "  },\n"
              "  \"allow_local_network\": true,\n"
              "  \"session_token\": null,\n"
              "  \"last_config\": {\n"
              "    \"private_key\": \"\",\n"
              "    \"public_key\": \"pub\",\n"
              "    \"preshared_key\": \"psk\",\n"
              "    \"endpoint\": \"198.18.0.1:51820\",\n"
              "    \"addresses\": [\n"
              "      \"10.66.0.2/32\"\n"
              "    ],\n"
              "    \"allowed_ips\": [],\n"
              "    \"dns\": [\n"
              "      \"10.255.255.5\"\n"
              "    ],\n"
              "    \"mtu\": 1420,\n"
              "    \"keepalive\": null\n"
              "  },\n"
              "  \"auto_connect\": true\n"
              "}");
    auto back = parse_daemon_state(serialize_daemon_state(state));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, state);
}

// What the service filled into the saved configuration follows every other key, and only when
// there is something to say: files without it read as before.
TEST(DaemonStateFile, FilledPartsAreTheLastKey) {
    DaemonState state;
    state.last_config = sample_config();
    state.last_config_filled = FilledParts{.dns = true, .routes = false};
    std::string text = serialize_daemon_state(state);
    EXPECT_TRUE(
        text.ends_with("  \"auto_connect\": false,\n"
                       "  \"last_config_filled\": {\n"
                       "    \"dns\": true,\n"
                       "    \"routes\": false\n"
                       "  }\n"
                       "}"))
        << text;
    auto back = parse_daemon_state(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, state);
    // Once reset, the key is left out entirely instead of being written as null.
    state.last_config_filled.reset();
    EXPECT_EQ(serialize_daemon_state(state).find("last_config_filled"), std::string::npos);
}

// Fields after valid are filled by position in the case table: an entry lists only as many as it
// needs, and the rest take these defaults.
struct LoadCase {
    const char* name;
    const char* text;
    bool valid;
    // Checked only for valid files.
    bool allow_local_network = false;
    bool auto_connect = false;
    bool social = false;
    bool has_token = false;
};

TEST(DaemonStateFile, ReadingRules) {
    // Duplicate known keys and nulls for non-optional fields are refused, while unknown keys are
    // skipped, even when repeated.
    const LoadCase cases[] = {
        {"empty object: local network defaults to on", "{}", true, true},
        {"unknown key skipped", R"({"allow_local_network": false, "future": [1, {"a": 2}]})", true,
         false},
        {"filter flag missing reads false",
         R"({"dns_filters": {"ads": true}, "allow_local_network": false})", true, false},
        {"nulls for the optional fields",
         R"({"private_key": null, "public_key": null, "session_token": null,
             "last_config": null, "auto_connect": true})",
         true, true, true},
        {"array form in field order", R"([null, null, {"social": true}, false, "tok"])", true,
         false, false, true, true},
        {"duplicate key", R"({"private_key": "a", "private_key": "b"})", false},
        {"unknown key given twice",
         R"({"future": 1, "allow_local_network": false, "future": [2], "future": {}})", true,
         false},
        {"unknown key given twice in a nested record",
         R"({"dns_filters": {"social": true, "x": 1, "x": 2}, "allow_local_network": false})", true,
         false, false, true},
        {"known key given twice in a nested record",
         R"({"dns_filters": {"social": true, "social": true}})", false},
        {"null dns_filters", R"({"dns_filters": null})", false},
        {"null allow_local_network", R"({"allow_local_network": null})", false},
        {"null auto_connect", R"({"auto_connect": null})", false},
        {"wrong type for a flag", R"({"auto_connect": "yes"})", false},
        {"wrong type for a key", R"({"private_key": 5})", false},
        {"last_config without mtu",
         R"({"last_config": {"private_key": "", "public_key": "p", "preshared_key": "s",
             "endpoint": "198.18.0.1:1", "addresses": [], "allowed_ips": [], "dns": []}})",
         false},
        {"last_config with a bad endpoint",
         R"({"last_config": {"private_key": "", "public_key": "p", "preshared_key": "s",
             "endpoint": "nowhere", "addresses": [], "allowed_ips": [], "dns": [], "mtu": 1}})",
         false},
        {"filled parts without routes", R"({"last_config_filled": {"dns": true}})", false},
        {"top level string", R"("state")", false},
        {"trailing text", "{} x", false},
        {"not JSON", "{", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path file = daemon_state_path(dir.path());
        // Each text goes through both parse_daemon_state and load_daemon_state from a file. A
        // refused text must load as the default state, never as a partly filled one.
        write_file(file, c.text);
        DaemonState loaded = load_daemon_state(file);
        EXPECT_EQ(parse_daemon_state(c.text).has_value(), c.valid);
        if (!c.valid) {
            EXPECT_EQ(loaded, DaemonState{});
            continue;
        }
        // The array case shows the field order: private_key, public_key, dns_filters,
        // allow_local_network, session_token.
        EXPECT_EQ(loaded.allow_local_network, c.allow_local_network);
        EXPECT_EQ(loaded.auto_connect, c.auto_connect);
        EXPECT_EQ(loaded.dns_filters.social, c.social);
        EXPECT_EQ(loaded.session_token.has_value(), c.has_token);
        // No valid case supplies a private key or a last_config, so both stay empty.
        EXPECT_FALSE(loaded.private_key);
        EXPECT_FALSE(loaded.last_config);
    }
}

// Missing, unreadable and non-UTF-8 files give the default silently; only a file that was read
// but does not hold the record is worth a warning.
TEST(DaemonStateFile, LoadingLogsOnlyWhatWasRead) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> prepare;
        std::optional<log::Level> level;  // absent: no line at all
        std::string prefix;               // the line's text up to the path's end
    } cases[] = {
        {"missing", [](const fs::path&) {}, std::nullopt, ""},
        {"a directory in its place", [](const fs::path& f) { fs::create_directory(f); },
         std::nullopt, ""},
        {"not UTF-8", [](const fs::path& f) { write_file(f, "{\"session_token\": \"\xff\"}"); },
         std::nullopt, ""},
        {"empty", [](const fs::path& f) { write_file(f, ""); }, log::Level::Warn,
         "Failed to parse state file "},
        {"valid", [](const fs::path& f) { write_file(f, "{}"); }, log::Level::Debug,
         "Loaded daemon state from "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path file = daemon_state_path(dir.path());
        c.prepare(file);
        // The capture is created after prepare, so only the load's events are counted.
        log::testing::LogCapture logs;
        DaemonState loaded = load_daemon_state(file);
        auto events = logs.events();
        if (!c.level) {
            EXPECT_EQ(loaded, DaemonState{});
            EXPECT_TRUE(events.empty()) << events.front().message;
            continue;
        }
        // A file that was read yields exactly one event on the qorb_daemon::state target, whose
        // text starts with the prefix and the file path.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, *c.level);
        EXPECT_EQ(events[0].target, "qorb_daemon::state");
        EXPECT_TRUE(events[0].message.starts_with(c.prefix + file.string())) << events[0].message;
    }
}

// Each failing step of a save is reported with its own line and leaves the old file alone;
// a failed rename also takes the temporary file away.
TEST(DaemonStateFile, SaveFailuresAreLoggedAndLeaveTheOldFile) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& file)> obstruct;
        std::string line;
        bool temp_remains;
    } cases[] = {
        {"directory cannot be created",
         [](const fs::path& f) {
             // Removing the parent and putting a file at its path makes directory creation fail
             // before anything is written.
             fs::remove_all(f.parent_path());
             write_file(f.parent_path(), "x");  // a file where the directory should be
         },
         "Failed to create state directory: ", false},
        {"temporary file cannot be written",
         [](const fs::path& f) { fs::create_directory(f.string() + ".tmp"); },
         "Failed to write temp state file: ", true},
        {"rename fails",
         [](const fs::path& f) {
             // Replacing the saved file with a non-empty directory makes the final rename fail
             // after the temporary file was written.
             fs::remove(f);
             fs::create_directories(f / "occupied");
         },
         "Failed to rename state file: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The extra blocked level gives the first case a parent directory it can replace with a
        // file.
        fs::path file = daemon_state_path(dir.path() / "blocked");
        DaemonState old;
        old.auto_connect = true;
        // A first save with auto_connect set leaves an old file for the failing save to keep
        // intact.
        save_daemon_state(file, old);
        c.obstruct(file);
        // In the rename case the path is a directory, so there is no old content to compare.
        std::string before = fs::is_regular_file(file) ? read_file(file) : "";

        log::testing::LogCapture logs;
        save_daemon_state(file, DaemonState{});
        auto errors = logs.messages(log::Level::Error);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_TRUE(errors[0].starts_with(c.line)) << errors[0];
        EXPECT_GT(errors[0].size(), c.line.size()) << "the reason is missing";
        EXPECT_TRUE(logs.messages(log::Level::Debug).empty());
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(read_file(file), before);
        }
        // In the write case the .tmp path is the obstructing directory itself, so it still exists;
        // the other cases end with no .tmp.
        EXPECT_EQ(fs::exists(file.string() + ".tmp"), c.temp_remains);
    }

    // A save that succeeds logs a single debug line naming the file.
    TempDir dir;
    fs::path file = daemon_state_path(dir.path());
    log::testing::LogCapture logs;
    save_daemon_state(file, DaemonState{});
    EXPECT_EQ(logs.messages(log::Level::Debug),
              std::vector<std::string>{"Saved daemon state to " + file.string()});
}

TEST(DaemonStateFile, SaveCreatesDirectoryAndAPrivateFileWithoutLeftovers) {
    TempDir dir;
    // The two missing directory levels are created by the save.
    fs::path file = daemon_state_path(dir.path() / "a" / "b");
    DaemonState state;
    state.session_token = "t";
    save_daemon_state(file, state);
    ASSERT_TRUE(fs::exists(file));
    // Only owner read and write may remain of the permission bits.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp")));
    EXPECT_EQ(read_file(file), serialize_daemon_state(state));

    // A file that existed with loose bits is tightened by the next save.
    fs::permissions(file, fs::perms::all);
    save_daemon_state(file, state);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DaemonStateFile, FailedSaveLeavesTheOldFile) {
    TempDir dir;
    fs::path file = daemon_state_path(dir.path());
    DaemonState old;
    old.auto_connect = true;
    save_daemon_state(file, old);
    // A directory where the temporary file should go makes the write fail.
    fs::create_directory(fs::path(file.string() + ".tmp"));
    DaemonState next;
    save_daemon_state(file, next);
    // load returns the earlier state because the failed save left the file untouched.
    EXPECT_EQ(load_daemon_state(file), old);
}

// A writer killed at random moments while saving: state.json is always one complete record.
TEST(DaemonStateFile, KilledWriterNeverLeavesATornFile) {
    TempDir dir;
    fs::path file = daemon_state_path(dir.path());
    DaemonState a, b;
    // Large tokens make each save long enough that a kill often lands in the middle of writing.
    a.session_token = std::string(64 * 1024, 'a');
    b.session_token = std::string(96 * 1024, 'b');
    b.auto_connect = true;
    save_daemon_state(file, a);

    // A fixed seed makes the kill delays repeat from run to run.
    std::mt19937 rng(42);
    for (int round = 0; round < 20; ++round) {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child alternates the two states without pause. _exit ends it without running
            // cleanup that fork copied from the parent's test framework.
            for (int i = 0; i < 100000; ++i) save_daemon_state(file, (i % 2) ? a : b);
            ::_exit(0);
        }
        // The kill comes after 0.5 to about 20.5 ms.
        std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 20000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Whatever moment the kill hit, the file must parse and equal exactly one of the two
        // states.
        auto loaded = parse_daemon_state(read_file(file));
        ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
        EXPECT_TRUE(*loaded == a || *loaded == b);
    }
}

TEST(Keypair, GeneratedPairIsX25519OfRandomBytes) {
    Keypair pair = generate_keypair();
    // 32 key bytes in standard padded base64 take 44 characters.
    ASSERT_EQ(pair.private_key.size(), 44u);
    ASSERT_EQ(pair.public_key.size(), 44u);
    unsigned char secret[32], pub[32], expected[32];
    size_t len = 0;
    ASSERT_EQ(
        sodium_base642bin(secret, sizeof secret, pair.private_key.data(), pair.private_key.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
        0);
    ASSERT_EQ(len, 32u);
    ASSERT_EQ(sodium_base642bin(pub, sizeof pub, pair.public_key.data(), pair.public_key.size(),
                                nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
              0);
    // Recomputing the public key from the decoded private key checks that the two form an X25519
    // pair.
    ASSERT_EQ(crypto_scalarmult_base(expected, secret), 0);
    EXPECT_EQ(0, memcmp(pub, expected, 32));
    // A second call must give a different private key.
    EXPECT_NE(generate_keypair().private_key, pair.private_key);
}

TEST(Keypair, EnsureGeneratesOnceAndReplacesALoneKey) {
    TempDir dir;
    fs::path file = daemon_state_path(dir.path());
    DaemonState state;
    state.private_key = "lonely";
    // A private key without a public key is replaced. The new pair is saved to the file and kept
    // in state.
    Keypair first = ensure_keypair(state, file);
    EXPECT_NE(first.private_key, "lonely");
    EXPECT_EQ(load_daemon_state(file).public_key, first.public_key);

    fs::remove(file);
    // With state already holding a full pair, ensure_keypair returns it unchanged and writes
    // nothing, even though the file was removed.
    Keypair second = ensure_keypair(state, file);
    EXPECT_EQ(second.private_key, first.private_key);
    EXPECT_EQ(second.public_key, first.public_key);
    EXPECT_FALSE(fs::exists(file));  // nothing new to save
}

}  // namespace
}  // namespace qorb::daemon

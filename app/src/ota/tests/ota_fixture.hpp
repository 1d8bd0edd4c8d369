/*
 * Each OtaTest gets a new temporary root named from the process id and a per-process counter, with
 * the data, state and bundle paths placed below it. options() wires a manager to that directory,
 * the fixture server, the test public key, the built-in test front-end, the recording window and
 * event sink, and a pause that records its duration and returns at once. Tests publish signed
 * bundles with publish(), create managers, and drive their awaitables to completion through run()
 * on the shared runtime. The destructor stops the runtime before deleting the root, so no running
 * task still touches the files.
 */
#pragma once
// What every bundle-update test stands on: a data directory of its own, a runtime, the loopback
// update service, a window and an event sink that record, and a manager built over them with
// the tests' signing key.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/src/ota/manager.hpp"
#include "common/files.hpp"
#include "platform/http/testing/fixture_server.hpp"
#include "runtime/runtime.hpp"
#include "runtime/testing/waits.hpp"
#include "tests/tools/bundle_signing.hpp"

QORB_EMBEDDED_ASSETS(ota_test_frontend)

// An operation's result, with its error text when it failed.
#define ASSERT_OK(expr)                                            \
    do {                                                           \
        auto ok_result_ = (expr);                                  \
        ASSERT_TRUE(ok_result_.has_value()) << ok_result_.error(); \
    } while (0)
#define EXPECT_OK(expr)                                            \
    do {                                                           \
        auto ok_result_ = (expr);                                  \
        EXPECT_TRUE(ok_result_.has_value()) << ok_result_.error(); \
    } while (0)

namespace qorb::app::ota::testing {

namespace fs = std::filesystem;
namespace kit = tests::bundle;

// Window double: a set failure text wins over exists, and a URL is recorded only when navigation
// succeeds. Both paths take the mutex, as navigate can be called from runtime threads while the
// test reads urls().
class RecordingWindow final : public MainWindow {
  public:
    bool exists = true;
    std::string failure;  // non-empty: navigation fails with this text

    std::expected<bool, std::string> navigate(const std::string& url) override {
        std::lock_guard lock(mutex_);
        if (!failure.empty()) return std::unexpected(failure);
        if (!exists) return false;
        urls_.push_back(url);
        return true;
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> urls_;
};

class OtaTest : public ::testing::Test {
  protected:
    // The pid and the counter keep roots apart across test processes and across fixtures in one
    // process; remove_all clears anything left under the same name.
    OtaTest() {
        root_ = fs::temp_directory_path() /
                ("qorb-ota-" + std::to_string(::getpid()) + "-" + std::to_string(counter()++));
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    // The runtime is stopped first so no task still writes under root_ when it is removed.
    ~OtaTest() override {
        rt.stop();
        fs::remove_all(root_);
    }

    fs::path data_dir() const { return root_ / "data"; }
    fs::path ota_dir() const { return data_dir() / "ota"; }
    fs::path state_file() const { return ota_dir() / "state.json"; }
    fs::path bundles_dir() const { return ota_dir() / "bundles"; }

    // Builds new options on each call, so a test can change one field, such as service.base_url,
    // before create.
    OtaOptions options() {
        OtaOptions o;
        o.executor = rt.executor();
        o.app_data_dir = data_dir();
        o.service = {server.url(""), kit::test_key().public_key_base64()};
        o.embedded = &qorb::embedded::ota_test_frontend();
        o.window = window;
        o.events = events;
        // Retry pauses end at once and are only recorded, which is how the retry tests read the
        // 500 ms and 1000 ms steps without waiting.
        o.pause = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
            std::lock_guard lock(pause_mutex_);
            pauses_.push_back(d);
            co_return;
        };
        return o;
    }
    std::shared_ptr<OtaManager> make_manager() { return OtaManager::create(options()); }
    std::shared_ptr<OtaManager> make_manager(OtaOptions o) {
        return OtaManager::create(std::move(o));
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        // Blocks until the awaitable finishes on rt and returns its result.
        return runtime::testing::run(rt, std::move(task));
    }

    void write(const fs::path& path, std::string_view bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // A missing or unreadable file reads as "<missing>", so comparisons fail with a visible value.
    std::string read(const fs::path& path) { return common::read_file(path).value_or("<missing>"); }

    std::vector<std::chrono::milliseconds> pauses() {
        std::lock_guard lock(pause_mutex_);
        return pauses_;
    }

    // Publishes a bundle of `files` and returns it; the manager then checks and finds it.
    kit::Bundle publish(std::vector<kit::BundleFile> files, kit::BundleSpec spec = {}) {
        auto bundle = kit::make_bundle(std::move(files), spec, kit::test_key());
        kit::publish(server, bundle, spec);
        return bundle;
    }

    runtime::Runtime rt{4};
    http::testing::FixtureServer server;
    std::shared_ptr<RecordingWindow> window = std::make_shared<RecordingWindow>();
    std::shared_ptr<RecordingEventSink> events = std::make_shared<RecordingEventSink>();

  private:
    // Function-local static counter, shared by every fixture in the process.
    static int& counter() {
        static int n = 0;
        return n;
    }
    fs::path root_;
    std::mutex pause_mutex_;
    std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace qorb::app::ota::testing

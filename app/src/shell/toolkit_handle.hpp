#pragma once
// AppHandle on the real toolkit: the App's "main" window, a GtkStatusIcon tray with its menu,
// events to every page and the end of the event loop.
#include <atomic>

#include "app/src/shell/app_handle.hpp"
#include "platform/webview/app.hpp"

namespace qorb::app::shell {

class ToolkitAppHandle final : public AppHandle {
  public:
    explicit ToolkitAppHandle(webview::App& app) : app_(app) {}

    void emit(std::string_view event, const nlohmann::ordered_json& payload) override;
    std::shared_ptr<MainWindow> main_window() override;
    std::optional<TrayParts> build_tray(TraySpec spec) override;
    // Ends the event loop; run() then returns this status.
    void exit(int status) override;
    int exit_status() const { return exit_status_; }

  private:
    webview::App& app_;
    std::atomic<int> exit_status_{0};
};

}  // namespace qorb::app::shell

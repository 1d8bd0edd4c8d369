#pragma once
// One top-level window holding one web view. Created by App::create_window. Every method
// except emit() must be called on the main thread; emit() may be called from any thread.
#include <expected>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/webview/image.hpp"

namespace qorb::webview {

struct WindowOptions {
    std::string label = "main";
    std::string title;
    int width = 800;  // logical points
    int height = 600;
    std::optional<std::pair<int, int>> min_size;
    bool resizable = true;
    bool decorated = true;
    bool transparent = false;  // where the page paints nothing, the desktop shows through
    bool visible = true;
    std::string url;  // first page; nothing is loaded when empty
    // The only schemes the window may show (and about:blank); any other address, whether the
    // page or the program asks for it, is refused and logged. Empty: any address.
    std::vector<std::string> schemes;
};

enum class CloseDecision { Close, Keep };

class Window {
  public:
    struct Impl;
    explicit Window(std::shared_ptr<Impl> impl);
    ~Window();

    const std::string& label() const;

    void show();
    void hide();
    void focus();
    void minimize();
    void unminimize();
    bool is_visible() const;
    void set_title(const std::string& title);
    void set_icon(const RgbaImage& icon);

    void navigate(const std::string& url);
    void reload();
    std::string url() const;

    // Runs a script in the page's world; `done` receives the result as JSON text (or the
    // engine's error) on the main thread.
    using ScriptResult = std::expected<std::string, std::string>;
    void evaluate_script(const std::string& script, std::function<void(ScriptResult)> done = {});

    // Hands `payload` to the page's listeners of `event`. Any thread. Only a page from a trusted
    // scheme has listeners; other pages never see events.
    void emit(std::string_view event, const nlohmann::ordered_json& payload);

    // Asked when the user closes the window; Keep leaves it open (the hook may hide it instead).
    void on_close_requested(std::function<CloseDecision()> hook);
    // After each finished main-frame load, with the page's address.
    void on_load_finished(std::function<void(const std::string& url)> hook);

    // The underlying GtkWindow / WebKitWebView, for code that needs the toolkit itself.
    void* native_window() const;
    void* native_web_view() const;

  private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qorb::webview

#include "platform/webview/main_loop.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <thread>

namespace qorb::webview {
namespace {

std::atomic<bool> g_initialised{false};
std::thread::id g_main_thread;

gboolean run_posted(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
    delete static_cast<std::function<void()>*>(data);
}

}  // namespace

bool init() {
    if (g_initialised) return true;
    if (!gtk_init_check(nullptr, nullptr)) return false;
    g_main_thread = std::this_thread::get_id();
    g_initialised = true;
    return true;
}

bool is_main_thread() {
    return g_initialised && std::this_thread::get_id() == g_main_thread;
}

void run() {
    gtk_main();
}

void quit() {
    post_to_main([] {
        if (gtk_main_level() > 0) gtk_main_quit();
    });
}

void post_to_main(std::function<void()> fn) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                    delete_posted);
}

}  // namespace qorb::webview
